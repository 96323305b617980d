// Reading option objects: the idioms every request translation uses. An option object is a
// FB::VariantMap; keys an operation does not name are ignored; values are converted by the
// framework, which raises FB::bad_variant_cast for a value without the form asked for.
// Beside them, the short names of types that the translation's files share.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "Pkcs11Device.h"
#include "fb/variant.h"

// The device model, whose enumerations the translation's tables name.
typedef Pkcs11DeviceBase B;

namespace TesmondOptions {

// The option names an operation reads, in the order it reads them.
typedef std::vector<std::string> Names;
// A list of texts: certificates, CRLs, the values of an extension.
typedef std::vector<std::string> Texts;

// A reader of one option, given its name and value, into the typed request being built.
template <class Request>
using Reader = void (*)(Request& request, const std::string& name, const FB::variant& value);
// The options an operation reads with their readers.
template <class Request>
using Table = std::vector<std::pair<std::string, Reader<Request>>>;

// Boolean conversion: a boolean as it is; a text is true only for "y", "1", "yes", "true" or "t"
// in any case; any other value by its number, true when not 0.
inline bool toBool(const FB::variant& value) {
    return value.convert_cast<bool>();
}

// Present keys only: the value converted to T when the key is there, else nothing.
template <class T>
boost::optional<T> present(const FB::VariantMap& options, const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end()) return boost::none;
    return found->second.convert_cast<T>();
}

// Present keys only, with the empty value of T for an absent key.
template <class T>
T presentOrEmpty(const FB::VariantMap& options, const std::string& name) {
    return present<T>(options, name).value_or(T());
}

// Present keys only, for a map of options: each of the names, in order, that is there.
template <class T>
std::map<std::string, T> presentValues(const FB::VariantMap& options, const Names& names) {
    std::map<std::string, T> values;
    for (const std::string& name : names)
        if (const boost::optional<T> value = present<T>(options, name)) values.emplace(name, *value);
    return values;
}

// Find or false: every one of the names, in order, false when absent.
inline std::map<std::string, bool> flagsOrFalse(const FB::VariantMap& options, const Names& names) {
    std::map<std::string, bool> flags;
    for (const std::string& name : names) flags[name] = present<bool>(options, name).value_or(false);
    return flags;
}

// Walk all keys: every entry of the options in key order whose name the table knows is read.
template <class Request>
void walk(const FB::VariantMap& options, const Table<Request>& table, Request& request) {
    for (const auto& entry : options) {
        const auto row = std::find_if(table.begin(), table.end(), [&entry](const auto& candidate) {
            return candidate.first == entry.first;
        });
        if (row != table.end()) row->second(request, entry.first, entry.second);
    }
}

}  // namespace TesmondOptions
