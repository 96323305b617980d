// Argument checks of the method wrappers.
#include "fb/method_wrapper.h"

namespace FB {
namespace detail {
namespace methods {

void throwNotOptional(std::size_t position) {
    throw invalid_arguments("Error: Argument " + std::to_string(position) + " is not optional.");
}

void throwTooMany(std::size_t expected) {
    throw invalid_arguments("Too many arguments, expected " + std::to_string(expected) + ".");
}

void throwConversion(const variant& given, const std::string& wanted, std::size_t position) {
    throw invalid_arguments("Invalid argument conversion from " + given.typeName() + " to " + wanted +
                            " at index " + std::to_string(position));
}

// Rejects more arguments than parameters. Missing trailing arguments are allowed only where the
// kind is neither Required nor OptionMap, and positions are reported 1-based. For example, with
// three parameters, two arguments and a Required third, this throws "Argument 3 is not optional."
void checkCount(const VariantList& in, const ParamKind* kinds, std::size_t count) {
    if (in.size() > count) throwTooMany(count);
    for (std::size_t i = in.size(); i < count; ++i) {
        if (kinds[i] == ParamKind::Required || kinds[i] == ParamKind::OptionMap) throwNotOptional(i + 1);
    }
}

}  // namespace methods

namespace properties {
// Accepts and ignores every value. Unlike an empty SetPropFunctor, which SetProperty rejects as
// read-only, a property with this setter takes writes without error but keeps nothing.
SetPropFunctor dummySetter() {
    return [](const variant&) {};
}
}  // namespace properties
}  // namespace detail
}  // namespace FB
