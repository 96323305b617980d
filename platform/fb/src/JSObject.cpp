// Page object references: asynchronous invocation and reads carried to the browser thread.
#include "fb/JSObject.h"

#include <stdexcept>
#include <utility>

#include "fb/BrowserHost.h"

namespace FB {

JSObject::JSObject(const BrowserHostPtr& host)
    : m_host(host) {}

JSObject::~JSObject() = default;

void JSObject::InvokeAsync(const std::string& method, const VariantList& args) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw std::runtime_error("Cannot invoke asynchronously");
    JSObjectPtr self = shared_from_this();
    host->ScheduleOnMainThread([self, method, args] { self->invokeOnBrowser(method, args); });
}

// The job holds this object and copies of its arguments: page code run by the read may remove
// the element, and then the waiting thread and its references are gone before the read returns.
template <class F>
auto JSObject::onBrowserThread(F f) -> decltype(f(std::declval<JSObject&>())) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw std::runtime_error("The browser host no longer exists");
    return host->CallOnMainThread([self = shared_from_this(), f] { return f(*self); });
}

variant JSObject::GetProperty(const std::string& name) {
    return onBrowserThread([name](JSObject& self) { return self.getPropertyOnBrowser(name); });
}

bool JSObject::isArray() {
    return onBrowserThread([](JSObject& self) { return self.isArrayOnBrowser(); });
}

VariantList JSObject::GetArrayValues() {
    return onBrowserThread([](JSObject& self) {
        if (!self.isArrayOnBrowser())
            throw bad_variant_cast(typeName<JSObjectPtr>(), typeName<VariantList>());
        // The length bounds the read; no allocation is sized by it.
        std::size_t length = self.getPropertyOnBrowser("length").convert_cast<std::size_t>();
        if (length > maxArrayLength) throw bad_variant_cast(typeName<JSObjectPtr>(), typeName<VariantList>());
        VariantList values;
        for (std::size_t i = 0; i < length; ++i)
            values.push_back(self.getPropertyOnBrowser(std::to_string(i)));
        return values;
    });
}

VariantMap JSObject::GetObjectValues() {
    return onBrowserThread([](JSObject& self) {
        VariantMap values;
        for (const std::string& name : self.memberNamesOnBrowser())
            values[name] = self.getPropertyOnBrowser(name);
        return values;
    });
}

variant JSObject::Invoke(const std::string& method, const VariantList& args) {
    return onBrowserThread([method, args](JSObject& self) { return self.invokeOnBrowser(method, args); });
}

}  // namespace FB
