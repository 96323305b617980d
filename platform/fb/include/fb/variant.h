// FB::variant: one script value, with the conversions between script values and C++ types.
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "fb/exceptions.h"

namespace FB {

class variant;
class JSObject;
class JSAPI;
class BrowserHost;

typedef boost::shared_ptr<JSObject> JSObjectPtr;
typedef boost::shared_ptr<JSAPI> JSAPIPtr;
typedef boost::weak_ptr<JSAPI> JSAPIWeakPtr;
typedef boost::shared_ptr<BrowserHost> BrowserHostPtr;
typedef std::vector<variant> VariantList;
typedef std::map<std::string, variant> VariantMap;

// The script null value.
struct FBNull {};
// The script undefined value (what an empty variant holds).
struct FBVoid {};

// Name of a C++ type in the argument conversion texts.
template <class T>
inline std::string typeName() {
    return boost::core::demangle(typeid(T).name());
}
template <>
inline std::string typeName<std::string>() {
    return "std::string";
}
template <>
std::string typeName<variant>();
template <>
std::string typeName<VariantList>();
template <>
std::string typeName<VariantMap>();
template <>
std::string typeName<JSObjectPtr>();
template <>
std::string typeName<JSAPIPtr>();
template <>
std::string typeName<std::vector<std::string>>();

class variant {
public:
    // Kinds in the order of the alternatives below.
    enum class Kind {
        Empty,
        Null,
        Bool,
        Int,
        Int64,
        UInt64,
        Double,
        String,
        List,
        Map,
        Object,
        Api,
        WeakApi
    };

    variant() = default;
    variant(FBVoid) {}
    variant(FBNull)
        : m_value(FBNull()) {}
    variant(bool value)
        : m_value(value) {}
    variant(const char* text) {
        if (text)
            m_value = std::string(text);
        else
            m_value = FBNull();
    }
    variant(const std::string& text)
        : m_value(text) {}
    variant(std::string&& text)
        : m_value(std::move(text)) {}
    variant(const VariantList& list)
        : m_value(std::make_shared<const VariantList>(list)) {}
    variant(const VariantMap& map)
        : m_value(std::make_shared<const VariantMap>(map)) {}
    variant(const JSObjectPtr& object);
    variant(const JSAPIPtr& api);
    variant(const JSAPIWeakPtr& api);

    // Integers and enumerations: signed int and narrower (enumerations included) become numbers;
    // unsigned and 64-bit integers are kept whole and reach the page as decimal digits.
    template <class T, std::enable_if_t<std::is_arithmetic<T>::value || std::is_enum<T>::value, int> = 0>
    variant(T value) {
        assignNumber(value);
    }

    // Containers, nested to any depth: vectors become lists, string-keyed maps become maps.
    template <class T>
    variant(const std::vector<T>& items) {
        VariantList list;
        list.reserve(items.size());
        for (const T& item : items) list.emplace_back(item);
        m_value = std::make_shared<const VariantList>(std::move(list));
    }
    template <class T>
    variant(const std::map<std::string, T>& items) {
        VariantMap map;
        for (const auto& item : items) map.emplace(item.first, variant(item.second));
        m_value = std::make_shared<const VariantMap>(std::move(map));
    }
    // Scripting objects of derived classes, shared or weak.
    template <class T,
              std::enable_if_t<std::is_base_of<JSAPI, T>::value && !std::is_same<JSAPI, T>::value, int> = 0>
    variant(const boost::shared_ptr<T>& api)
        : variant(JSAPIPtr(api)) {}
    template <class T,
              std::enable_if_t<std::is_base_of<JSAPI, T>::value && !std::is_same<JSAPI, T>::value, int> = 0>
    variant(const boost::weak_ptr<T>& api)
        : variant(JSAPIWeakPtr(api)) {}
    template <class T, std::enable_if_t<
                           std::is_base_of<JSObject, T>::value && !std::is_same<JSObject, T>::value, int> = 0>
    variant(const boost::shared_ptr<T>& object)
        : variant(JSObjectPtr(object)) {}
    // An absent optional is the empty value.
    template <class T>
    variant(const boost::optional<T>& value) {
        if (value) *this = variant(*value);
    }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool empty() const { return kind() == Kind::Empty; }
    bool is_null() const { return kind() == Kind::Null; }
    // Empty or null: what optional parameters treat as absent.
    bool absent() const { return empty() || is_null(); }
    // Name of the held kind, as used in the conversion texts.
    std::string typeName() const;

    // True when the variant holds exactly T: for numbers, the kind a T is stored as; for
    // scripting objects, a shared or a weak one.
    template <class T>
    bool is_of_type() const;
    // The held value of exactly the type T; bad_variant_cast otherwise.
    template <class T>
    T cast() const;
    // The value converted to T by the script conversion rules; bad_variant_cast when it has no such form.
    template <class T>
    T convert_cast() const {
        return Converter<T>::convert(*this);
    }

    bool operator==(const variant& other) const;
    bool operator!=(const variant& other) const { return !(*this == other); }

    template <class T, class Enable = void>
    struct Converter;

private:
    template <class T>
    void assignNumber(T value) {
        if constexpr (std::is_same<T, bool>::value) {
            m_value = value;
        } else if constexpr (std::is_enum<T>::value) {
            m_value = static_cast<int>(value);
        } else if constexpr (std::is_floating_point<T>::value) {
            m_value = static_cast<double>(value);
        } else if constexpr (std::is_unsigned<T>::value) {
            m_value = static_cast<unsigned long long>(value);
        } else if constexpr (sizeof(T) <= sizeof(int)) {
            m_value = static_cast<int>(value);
        } else {
            m_value = static_cast<long long>(value);
        }
    }

    std::variant<std::monostate, FBNull, bool, int, long long, unsigned long long, double, std::string,
                 std::shared_ptr<const VariantList>, std::shared_ptr<const VariantMap>, JSObjectPtr, JSAPIPtr,
                 JSAPIWeakPtr>
        m_value;

    friend struct detail_access;
};

// Conversion helpers shared by the converters (variant.cpp).
namespace detail {
[[noreturn]] void throwBadCast(const variant& from, const std::string& to);
// Integral conversion with range checks; a string is read as a standard stream reads it.
long long toSigned(const variant& value, long long min, long long max, const std::string& to);
unsigned long long toUnsigned(const variant& value, unsigned long long max, const std::string& to);
double toDouble(const variant& value);
bool toBool(const variant& value);
std::string toString(const variant& value);
VariantList toList(const variant& value);
VariantMap toMap(const variant& value);
JSObjectPtr toObject(const variant& value);
JSAPIPtr toApi(const variant& value);
}  // namespace detail

template <class T, class Enable>
struct variant::Converter {
    static_assert(sizeof(T) == 0, "no script conversion to this type");
};
template <>
struct variant::Converter<variant> {
    static variant convert(const variant& v) { return v; }
};
template <>
struct variant::Converter<bool> {
    static bool convert(const variant& v) { return detail::toBool(v); }
};
template <class T>
struct variant::Converter<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
    static T convert(const variant& v) {
        if constexpr (std::is_signed<T>::value)
            return static_cast<T>(detail::toSigned(v, std::numeric_limits<T>::min(),
                                                   std::numeric_limits<T>::max(), FB::typeName<T>()));
        else
            return static_cast<T>(detail::toUnsigned(v, std::numeric_limits<T>::max(), FB::typeName<T>()));
    }
};
template <class T>
struct variant::Converter<T, std::enable_if_t<std::is_enum<T>::value>> {
    static T convert(const variant& v) { return static_cast<T>(Converter<int>::convert(v)); }
};
template <class T>
struct variant::Converter<T, std::enable_if_t<std::is_floating_point<T>::value>> {
    static T convert(const variant& v) { return static_cast<T>(detail::toDouble(v)); }
};
template <>
struct variant::Converter<std::string> {
    static std::string convert(const variant& v) { return detail::toString(v); }
};
template <>
struct variant::Converter<VariantList> {
    static VariantList convert(const variant& v) { return detail::toList(v); }
};
template <>
struct variant::Converter<VariantMap> {
    static VariantMap convert(const variant& v) { return detail::toMap(v); }
};
template <class T>
struct variant::Converter<std::vector<T>, std::enable_if_t<!std::is_same<T, variant>::value>> {
    static std::vector<T> convert(const variant& v) {
        std::vector<T> out;
        for (const variant& item : detail::toList(v)) out.push_back(item.convert_cast<T>());
        return out;
    }
};
template <class T>
struct variant::Converter<std::map<std::string, T>, std::enable_if_t<!std::is_same<T, variant>::value>> {
    static std::map<std::string, T> convert(const variant& v) {
        std::map<std::string, T> out;
        for (const auto& item : detail::toMap(v)) out.emplace(item.first, item.second.convert_cast<T>());
        return out;
    }
};
template <>
struct variant::Converter<JSObjectPtr> {
    static JSObjectPtr convert(const variant& v) { return detail::toObject(v); }
};
template <>
struct variant::Converter<JSAPIPtr> {
    static JSAPIPtr convert(const variant& v) { return detail::toApi(v); }
};
template <class T>
struct variant::Converter<boost::optional<T>> {
    static boost::optional<T> convert(const variant& v) {
        if (v.absent()) return boost::none;
        return v.convert_cast<T>();
    }
};

struct detail_access {
    template <class T>
    static const T* get(const variant& v) {
        return std::get_if<T>(&v.m_value);
    }
};

template <class T>
bool variant::is_of_type() const {
    if constexpr (std::is_arithmetic<T>::value || std::is_enum<T>::value)
        return kind() == variant(T()).kind();  // the kind a T is stored as
    else if constexpr (std::is_same<T, VariantList>::value)
        return kind() == Kind::List;
    else if constexpr (std::is_same<T, VariantMap>::value)
        return kind() == Kind::Map;
    else if constexpr (std::is_same<T, JSAPIPtr>::value)
        return kind() == Kind::Api || kind() == Kind::WeakApi;
    else if constexpr (std::is_same<T, FBNull>::value)
        return kind() == Kind::Null;
    else
        return std::holds_alternative<T>(m_value);
}

template <class T>
T variant::cast() const {
    if constexpr (std::is_same<T, VariantList>::value) {
        if (kind() == Kind::List) return *std::get<std::shared_ptr<const VariantList>>(m_value);
    } else if constexpr (std::is_same<T, VariantMap>::value) {
        if (kind() == Kind::Map) return *std::get<std::shared_ptr<const VariantMap>>(m_value);
    } else if constexpr (std::is_same<T, JSAPIPtr>::value) {
        if (kind() == Kind::Api || kind() == Kind::WeakApi) return detail::toApi(*this);
    } else if constexpr (std::is_arithmetic<T>::value || std::is_enum<T>::value) {
        // A number of exactly the kind T is stored as, given back as T.
        if (is_of_type<T>())
            return std::visit(
                [](const auto& held) -> T {
                    using H = std::decay_t<decltype(held)>;
                    if constexpr (std::is_arithmetic<H>::value)
                        return static_cast<T>(held);
                    else
                        return T();
                },
                m_value);
    } else {
        if (const T* held = std::get_if<T>(&m_value)) return *held;
    }
    detail::throwBadCast(*this, FB::typeName<T>());
}

}  // namespace FB
