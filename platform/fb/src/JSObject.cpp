// Page object references: asynchronous invocation and reads carried to the browser thread.
#include "fb/JSObject.h"

#include <stdexcept>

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

template <class F>
auto JSObject::onBrowserThread(F f) -> decltype(f()) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw std::runtime_error("The browser host no longer exists");
    return host->CallOnMainThread(f);
}

variant JSObject::GetProperty(const std::string& name) {
    return onBrowserThread([&] { return getPropertyOnBrowser(name); });
}

bool JSObject::isArray() {
    return onBrowserThread([&] { return isArrayOnBrowser(); });
}

VariantList JSObject::GetArrayValues() {
    return onBrowserThread([&] {
        if (!isArrayOnBrowser()) throw bad_variant_cast(typeName<JSObjectPtr>(), typeName<VariantList>());
        std::size_t length = getPropertyOnBrowser("length").convert_cast<std::size_t>();
        VariantList values;
        values.reserve(length);
        for (std::size_t i = 0; i < length; ++i) values.push_back(getPropertyOnBrowser(std::to_string(i)));
        return values;
    });
}

VariantMap JSObject::GetObjectValues() {
    return onBrowserThread([&] {
        VariantMap values;
        for (const std::string& name : memberNamesOnBrowser()) values[name] = getPropertyOnBrowser(name);
        return values;
    });
}

variant JSObject::Invoke(const std::string& method, const VariantList& args) {
    return onBrowserThread([&] { return invokeOnBrowser(method, args); });
}

}  // namespace FB
