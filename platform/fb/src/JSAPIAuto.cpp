// Scripting objects with registered methods, properties and attributes.
#include "fb/JSAPIAuto.h"

#include <algorithm>

namespace FB {

const char* const JSAPIAuto::defaultDescription = "<JSAPI-Auto Javascript Object>";

namespace {
// Inserts or replaces a member while keeping each name only once in the order list. A name keeps
// the position of its first registration, so registering "a", then "b", then "a" again gives the
// order a, b, with the second value for "a".
template <class Map>
void addMember(Map& map, std::vector<std::string>& order, const std::string& name,
               const typename Map::mapped_type& value) {
    if (map.find(name) == map.end()) order.push_back(name);
    map[name] = value;
}
}  // namespace

// Registers the built-in members "toString", "value", "valid", "getAttribute" and "setAttribute".
// A later registration under any of these names replaces the value but keeps the name's place in
// the member order.
JSAPIAuto::JSAPIAuto(const std::string& description)
    : m_description(description) {
    registerMethod("toString", make_function(boost::function<std::string()>([this] { return ToString(); })));
    // The default-constructed SetPropFunctor is empty, and SetProperty treats an empty setter as
    // read-only. So page writes to "value" and "valid" throw script_error.
    registerProperty(
        "value", [this] { return variant(ToString()); }, SetPropFunctor());
    registerProperty(
        "valid", [this] { return variant(get_valid()); }, SetPropFunctor());
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, const CallMethodFunctor& method) {
    addMember(m_methods, m_methodOrder, name, method);
}

void JSAPIAuto::registerProperty(const std::string& name, const PropertyFunctors& property) {
    addMember(m_properties, m_propertyOrder, name, property);
}

void JSAPIAuto::registerProperty(const std::string& name, const GetPropFunctor& getter,
                                 const SetPropFunctor& setter) {
    registerProperty(name, PropertyFunctors{getter, setter});
}

// Re-registering an existing attribute replaces both its value and its read-only flag.
void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readOnly) {
    addMember(m_attributes, m_attributeOrder, name, Attribute{value, readOnly});
}

// An unknown name gives an empty variant rather than an error.
variant JSAPIAuto::getAttribute(const std::string& name) {
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? variant() : it->second.value;
}

// Only an existing read-only attribute is refused. Otherwise the attribute is created or replaced,
// always as writable. The m_dynamicAttributes flag is not consulted here, so page code that calls
// the registered setAttribute method can add attributes even when SetProperty would ignore them.
void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
    auto it = m_attributes.find(name);
    if (it != m_attributes.end() && it->second.readOnly)
        throw script_error("Cannot set read-only property " + name);
    registerAttribute(name, value, false);
}

bool JSAPIAuto::isReadOnlyAttribute(const std::string& name) const {
    auto it = m_attributes.find(name);
    return it != m_attributes.end() && it->second.readOnly;
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
    return m_methods.count(name) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
    // Attributes count as properties, so the page sees them like any registered property.
    return m_properties.count(name) != 0 || m_attributes.count(name) != 0;
}

// A registered property shadows an attribute of the same name. A name that is neither a property
// nor an attribute falls through to getAttribute and yields an empty variant.
variant JSAPIAuto::GetProperty(const std::string& name) {
    auto property = m_properties.find(name);
    if (property != m_properties.end()) return property->second.get();
    return getAttribute(name);
}

// Tries a registered property first. Writes to method names, and all writes to unknown names while
// dynamic attributes are off, are dropped without an error.
void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
    auto property = m_properties.find(name);
    if (property != m_properties.end()) {
        if (!property->second.set) throw script_error("Cannot set read-only property " + name);
        property->second.set(value);
        return;
    }
    if (m_methods.count(name) != 0 || !m_dynamicAttributes) {
        // Methods cannot be replaced; without dynamic attributes nothing is added or replaced.
        return;
    }
    registerAttribute(name, value, false);
}

// The method functor receives the arguments as given and does its own count and type checks.
variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
    auto method = m_methods.find(name);
    if (method == m_methods.end()) throw invalid_arguments("No such method: " + name);
    return method->second(args);
}

// Names come grouped: methods first, then properties, then attributes, each group in
// first-registration order.
std::vector<std::string> JSAPIAuto::getMemberNames() const {
    std::vector<std::string> names(m_methodOrder);
    names.insert(names.end(), m_propertyOrder.begin(), m_propertyOrder.end());
    names.insert(names.end(), m_attributeOrder.begin(), m_attributeOrder.end());
    return names;
}

}  // namespace FB
