// Reading the options a caller gives a core operation: a map from option name
// to value in which an option left out takes the operation's default. Names an
// operation does not read are ignored by never being asked for.
#pragma once

#include <map>
#include <string>

#include <boost/optional.hpp>

namespace CoreOptions {

// Options that more than one operation reads.
constexpr const char* hardwareHash = "useHardwareHash";  // GOST digests computed on the token
constexpr const char* base64 = "base64";                 // the data is given as Base64 text

// The caller's value of the option; none when it is left out.
template <typename T>
boost::optional<T> given(const std::map<std::string, T>& options, const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end()) return boost::none;
    return found->second;
}

// The caller's value of the option, or byDefault when it is left out.
template <typename T>
T value(const std::map<std::string, T>& options, const std::string& name, const T& byDefault = T()) {
    return given(options, name).value_or(byDefault);
}

}  // namespace CoreOptions
