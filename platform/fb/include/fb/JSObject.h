// FB::JSObject: a reference to an object of the page (a function, an array or a plain object).
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fb/variant.h"

namespace FB {

// The longest page array read as a list: more entries than any scripting method can use. The
// length is the page's to set (a = []; a.length = 1e8 costs the page nothing), so it bounds what
// a read may cost the browser thread.
constexpr std::size_t maxArrayLength = 65536;

class JSObject : public boost::enable_shared_from_this<JSObject>, boost::noncopyable {
public:
    explicit JSObject(const BrowserHostPtr& host);
    virtual ~JSObject();

    // The host of the instance the object came from; empty once that host is gone.
    BrowserHostPtr getHost() const { return m_host.lock(); }

    // Calls the method (the function itself for an empty name) later on the browser thread, from
    // any thread; invocations run in call order and are dropped once the host is shut down.
    // Raises std::runtime_error "Cannot invoke asynchronously" when the host no longer exists.
    void InvokeAsync(const std::string& method, const VariantList& args);

    // Reads of the page object. Made from another thread they are carried to the browser thread
    // and waited for; they fail at once when the host is shut down.
    variant GetProperty(const std::string& name);
    bool isArray();
    // Elements 0..length-1 of a page array; bad_variant_cast for any other object, and for an
    // array longer than maxArrayLength, whose elements are then not read.
    VariantList GetArrayValues();
    // Own enumerable properties of the object (nested objects stay page objects).
    VariantMap GetObjectValues();
    // Synchronous call of the method (the function itself for an empty name).
    variant Invoke(const std::string& method, const VariantList& args);

protected:
    // Browser-thread implementations.
    virtual variant getPropertyOnBrowser(const std::string& name) = 0;
    virtual bool isArrayOnBrowser() = 0;
    virtual std::vector<std::string> memberNamesOnBrowser() = 0;
    virtual variant invokeOnBrowser(const std::string& method, const VariantList& args) = 0;

private:
    // Runs f(*this) on the browser thread (see the reads above).
    template <class F>
    auto onBrowserThread(F f) -> decltype(f(std::declval<JSObject&>()));

    boost::weak_ptr<BrowserHost> m_host;
};

}  // namespace FB
