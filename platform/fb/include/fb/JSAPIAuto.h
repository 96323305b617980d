// FB::JSAPIAuto: a scripting object whose members are registered by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fb/JSAPI.h"
#include "fb/method_wrapper.h"

namespace FB {

class JSAPIAuto : public JSAPI {
public:
    static const char* const defaultDescription;  // "<JSAPI-Auto Javascript Object>"

    // Registers the built-in members "toString", "value", "valid", "getAttribute" and "setAttribute".
    explicit JSAPIAuto(const std::string& description = defaultDescription);
    ~JSAPIAuto() override;

    void registerMethod(const std::string& name, const CallMethodFunctor& method);
    // The getter runs on every read; an empty setter makes assignments fail.
    void registerProperty(const std::string& name, const PropertyFunctors& property);
    void registerProperty(const std::string& name, const GetPropFunctor& getter,
                          const SetPropFunctor& setter);
    void registerAttribute(const std::string& name, const variant& value, bool readOnly = false);

    // Dynamic attributes (on by default): a page assignment to an attribute replaces it, read-only
    // or not, and an assignment to an unknown name adds one. Off: such assignments are ignored.
    void setDynamicAttributes(bool enabled) { m_dynamicAttributes = enabled; }
    bool dynamicAttributes() const { return m_dynamicAttributes; }

    // The built-ins.
    virtual bool get_valid() { return true; }
    virtual std::string ToString() { return m_description; }
    // The attribute's value, or the empty value for an unknown name.
    variant getAttribute(const std::string& name);
    // Sets or adds an attribute; a read-only one raises "Cannot set read-only property " + name.
    void setAttribute(const std::string& name, const variant& value);

    // Registered members in registration order (built-ins first).
    std::vector<std::string> getMethodNames() const { return m_methodOrder; }
    std::vector<std::string> getPropertyNames() const { return m_propertyOrder; }
    std::vector<std::string> getAttributeNames() const { return m_attributeOrder; }
    bool isReadOnlyAttribute(const std::string& name) const;

    // JSAPI
    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    variant GetProperty(const std::string& name) override;
    void SetProperty(const std::string& name, const variant& value) override;
    variant Invoke(const std::string& name, const VariantList& args) override;
    std::vector<std::string> getMemberNames() const override;

private:
    struct Attribute {
        variant value;
        bool readOnly;
    };

    std::string m_description;
    bool m_dynamicAttributes = true;
    std::map<std::string, CallMethodFunctor> m_methods;
    std::map<std::string, PropertyFunctors> m_properties;
    std::map<std::string, Attribute> m_attributes;
    std::vector<std::string> m_methodOrder;
    std::vector<std::string> m_propertyOrder;
    std::vector<std::string> m_attributeOrder;
};

}  // namespace FB
