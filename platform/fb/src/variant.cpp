// Script value conversions.
#include "fb/variant.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "fb/JSAPI.h"
#include "fb/JSObject.h"

namespace FB {

// These names fill the target side of bad_variant_cast messages: the converters below pass
// typeName<T>() as the type they could not reach.
template <>
std::string typeName<variant>() {
    return "FB::variant";
}
template <>
std::string typeName<VariantList>() {
    return "FB::VariantList";
}
template <>
std::string typeName<VariantMap>() {
    return "FB::VariantMap";
}
template <>
std::string typeName<JSObjectPtr>() {
    return "FB::JSObjectPtr";
}
template <>
std::string typeName<JSAPIPtr>() {
    return "FB::JSAPIPtr";
}
template <>
std::string typeName<std::vector<std::string>>() {
    return "std::vector<std::string>";
}

// A null object pointer is stored as FBNull instead of an empty pointer, so the value reports the
// null kind and never holds an empty JSObjectPtr.
variant::variant(const JSObjectPtr& object) {
    if (object)
        m_value = object;
    else
        m_value = FBNull();
}

// Same rule as the object constructor: an empty API pointer becomes FBNull.
variant::variant(const JSAPIPtr& api) {
    if (api)
        m_value = api;
    else
        m_value = FBNull();
}

// The weak pointer is stored even when it has already expired; toApi locks it later and then
// yields an empty pointer.
variant::variant(const JSAPIWeakPtr& api)
    : m_value(api) {}

// The array is indexed by the position of the held alternative, so its thirteen entries have to
// stay in the same order as the alternatives of m_value.
std::string variant::typeName() const {
    static const char* const names[] = {"undefined",
                                        "null",
                                        "bool",
                                        "int",
                                        "long long",
                                        "unsigned long long",
                                        "double",
                                        "std::string",
                                        "FB::VariantList",
                                        "FB::VariantMap",
                                        "FB::JSObjectPtr",
                                        "FB::JSAPIPtr",
                                        "FB::JSAPIWeakPtr"};
    return names[m_value.index()];
}

bool variant::operator==(const variant& other) const {
    // Values of different kinds are never equal, so 1 held as int does not equal 1.0 held as
    // double.
    if (kind() != other.kind()) return false;
    return std::visit(
        [&other](const auto& a) -> bool {
            using A = std::decay_t<decltype(a)>;
            // This std::get relies on equal kinds meaning the same stored alternative.
            const A& b = std::get<A>(other.m_value);
            // Undefined and null carry no data. Lists and maps compare by content, not by pointer.
            // Weak API pointers compare by owner, so two weak pointers to one object stay equal
            // even after it expires. Everything else uses its own ==, which for object and API
            // pointers means the same target.
            if constexpr (std::is_same<A, std::monostate>::value || std::is_same<A, FBNull>::value)
                return true;
            else if constexpr (std::is_same<A, std::shared_ptr<const VariantList>>::value ||
                               std::is_same<A, std::shared_ptr<const VariantMap>>::value)
                return *a == *b;
            else if constexpr (std::is_same<A, JSAPIWeakPtr>::value)
                return !a.owner_before(b) && !b.owner_before(a);
            else
                return a == b;
        },
        m_value);
}

namespace detail {

// The exception names both sides: the held type from typeName() and the requested target.
void throwBadCast(const variant& from, const std::string& to) {
    throw bad_variant_cast(from.typeName(), to);
}

namespace {

// Reads a whole number as a standard stream does: leading blanks skipped, trailing text ignored.
// Negative text never becomes an unsigned number.
template <class T>
T readNumber(const variant& from, const std::string& text, const std::string& to) {
    std::istringstream in(text);
    // A stream reading into an unsigned type accepts a leading minus and wraps, so "-1" would
    // become 18446744073709551615. The peek after the blanks are skipped rejects such text first.
    if constexpr (std::is_unsigned<T>::value) {
        in >> std::ws;
        if (in.peek() == '-') throwBadCast(from, to);
    }
    T value{};
    in >> value;
    // failbit is set when no number starts the text or the number overflows T, as with "abc" or
    // "99999999999999999999" read as long long. "12abc" still yields 12.
    if (in.fail()) throwBadCast(from, to);
    return value;
}

// A double in range becomes the integer toward zero; NaN and values out of range fail.
bool doubleFits(double d, long double min, long double max) {
    if (std::isnan(d)) return false;
    // Truncating before the range check lets 127.9 pass an upper bound of 127, while 128.0 fails.
    // Infinities compare out of range.
    long double t = std::trunc(static_cast<long double>(d));
    return t >= min && t <= max;
}

}  // namespace

// The bounds come from the parameters, so one routine serves every signed width, and `to` only
// names the target in failures.
long long toSigned(const variant& value, long long min, long long max, const std::string& to) {
    long long result = 0;
    switch (value.kind()) {
        case variant::Kind::Bool:
            result = *detail_access::get<bool>(value) ? 1 : 0;
            break;
        case variant::Kind::Int:
            result = *detail_access::get<int>(value);
            break;
        case variant::Kind::Int64:
            result = *detail_access::get<long long>(value);
            break;
        // An unsigned value is checked only against max and returned at once, skipping the shared
        // range check below. With long long bounds, 2^63 fails.
        case variant::Kind::UInt64: {
            unsigned long long u = *detail_access::get<unsigned long long>(value);
            if (u > static_cast<unsigned long long>(max)) throwBadCast(value, to);
            return static_cast<long long>(u);
        }
        case variant::Kind::Double: {
            double d = *detail_access::get<double>(value);
            // Doubles return early after doubleFits, and the cast truncates toward zero, so -2.7
            // becomes -2.
            if (!doubleFits(d, min, max)) throwBadCast(value, to);
            return static_cast<long long>(d);
        }
        case variant::Kind::String:
            // Text is read as long long first and range-checked afterwards, so "300" fails at the
            // final check for bounds of -128 and 127.
            result = readNumber<long long>(value, *detail_access::get<std::string>(value), to);
            break;
        default:
            throwBadCast(value, to);
    }
    // This shared range check covers bool, int, long long and string results; for example, an
    // Int64 of 5000000000 fails for int bounds.
    if (result < min || result > max) throwBadCast(value, to);
    return result;
}

// Unsigned counterpart of toSigned, with a fixed lower bound of 0.
unsigned long long toUnsigned(const variant& value, unsigned long long max, const std::string& to) {
    unsigned long long result = 0;
    switch (value.kind()) {
        case variant::Kind::Bool:
            result = *detail_access::get<bool>(value) ? 1 : 0;
            break;
        case variant::Kind::Int:
        case variant::Kind::Int64: {
            // int and long long are both widened to long long so one sign check serves them; -1
            // fails here instead of wrapping.
            long long s = value.kind() == variant::Kind::Int ? *detail_access::get<int>(value)
                                                             : *detail_access::get<long long>(value);
            if (s < 0) throwBadCast(value, to);
            result = static_cast<unsigned long long>(s);
            break;
        }
        case variant::Kind::UInt64:
            result = *detail_access::get<unsigned long long>(value);
            break;
        case variant::Kind::Double: {
            double d = *detail_access::get<double>(value);
            // A lower bound of 0 still admits small negative fractions: -0.5 truncates to -0,
            // which is not below 0, and converts to 0.
            if (!doubleFits(d, 0, max)) throwBadCast(value, to);
            return static_cast<unsigned long long>(d);
        }
        case variant::Kind::String:
            result = readNumber<unsigned long long>(value, *detail_access::get<std::string>(value), to);
            break;
        default:
            throwBadCast(value, to);
    }
    if (result > max) throwBadCast(value, to);
    return result;
}

// Integers above 2^53 can lose low bits in this conversion. Strings go through readNumber, so "
// 1e3" gives 1000.
double toDouble(const variant& value) {
    switch (value.kind()) {
        case variant::Kind::Bool:
            return *detail_access::get<bool>(value) ? 1 : 0;
        case variant::Kind::Int:
            return *detail_access::get<int>(value);
        case variant::Kind::Int64:
            return static_cast<double>(*detail_access::get<long long>(value));
        case variant::Kind::UInt64:
            return static_cast<double>(*detail_access::get<unsigned long long>(value));
        case variant::Kind::Double:
            return *detail_access::get<double>(value);
        case variant::Kind::String:
            return readNumber<double>(value, *detail_access::get<std::string>(value), "double");
        default:
            throwBadCast(value, "double");
    }
}

bool toBool(const variant& value) {
    switch (value.kind()) {
        case variant::Kind::Bool:
            return *detail_access::get<bool>(value);
        // Text is lowercased and matched against five spellings, so "TRUE" gives true. Every other
        // string, including "no", "0", "2" and the empty string, is false rather than a failure.
        case variant::Kind::String: {
            std::string lower(*detail_access::get<std::string>(value));
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return lower == "y" || lower == "1" || lower == "yes" || lower == "true" || lower == "t";
        }
        case variant::Kind::Double: {
            // The integer conversion decides, so a fraction below one counts as 0.
            double d = *detail_access::get<double>(value);
            // NaN has no integer value, so it fails; infinities truncate to themselves and count
            // as true.
            if (std::isnan(d)) throwBadCast(value, "bool");
            return std::trunc(d) != 0;
        }
        case variant::Kind::Int:
            return *detail_access::get<int>(value) != 0;
        case variant::Kind::Int64:
            return *detail_access::get<long long>(value) != 0;
        case variant::Kind::UInt64:
            return *detail_access::get<unsigned long long>(value) != 0;
        default:
            throwBadCast(value, "bool");
    }
}

std::string toString(const variant& value) {
    switch (value.kind()) {
        case variant::Kind::String:
            return *detail_access::get<std::string>(value);
        case variant::Kind::Bool:
            return *detail_access::get<bool>(value) ? "true" : "false";
        case variant::Kind::Int:
            return std::to_string(*detail_access::get<int>(value));
        case variant::Kind::Int64:
            return std::to_string(*detail_access::get<long long>(value));
        case variant::Kind::UInt64:
            return std::to_string(*detail_access::get<unsigned long long>(value));
        // Doubles print with fifteen significant digits: 0.1 prints as "0.1", 1.0 as "1" and 1e20
        // as "1e+20".
        case variant::Kind::Double: {
            std::ostringstream out;
            out << std::setprecision(15) << *detail_access::get<double>(value);
            return out.str();
        }
        // Undefined, null, lists, maps and script objects have no string form here and fail.
        default:
            throwBadCast(value, typeName<std::string>());
    }
}

// A stored list is copied out of its shared pointer, and a script object is asked for its array
// values; every other kind fails.
VariantList toList(const variant& value) {
    if (const auto* list = detail_access::get<std::shared_ptr<const VariantList>>(value)) return **list;
    if (const JSObjectPtr* object = detail_access::get<JSObjectPtr>(value))
        return (*object)->GetArrayValues();
    throwBadCast(value, typeName<VariantList>());
}

// Same order as toList, with the object's own values forming the map.
VariantMap toMap(const variant& value) {
    if (const auto* map = detail_access::get<std::shared_ptr<const VariantMap>>(value)) return **map;
    if (const JSObjectPtr* object = detail_access::get<JSObjectPtr>(value))
        return (*object)->GetObjectValues();
    throwBadCast(value, typeName<VariantMap>());
}

JSObjectPtr toObject(const variant& value) {
    // Checked first, so an absent value gives an empty pointer instead of a failure.
    if (value.absent()) return JSObjectPtr();
    if (const JSObjectPtr* object = detail_access::get<JSObjectPtr>(value)) return *object;
    throwBadCast(value, typeName<JSObjectPtr>());
}

JSAPIPtr toApi(const variant& value) {
    // The strong pointer is tried first, then the weak one, whose lock gives an empty pointer once
    // the object is gone; absent values also give an empty pointer.
    if (const JSAPIPtr* api = detail_access::get<JSAPIPtr>(value)) return *api;
    if (const JSAPIWeakPtr* weak = detail_access::get<JSAPIWeakPtr>(value)) return weak->lock();
    if (value.absent()) return JSAPIPtr();
    throwBadCast(value, typeName<JSAPIPtr>());
}

}  // namespace detail
}  // namespace FB
