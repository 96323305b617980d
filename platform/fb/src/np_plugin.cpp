// The plug-in image's side of the browser boundary: the three entry points, instances, the
// browser host of an instance, page objects and the page's view of scripting objects.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/smart_ptr/owner_less.hpp>

#include "fb/FB.h"
#include "klnp/klnp.h"

// C linkage and default visibility keep the entry points findable by their plain names in the
// image's export table.
#define KLNP_EXPORT extern "C" __attribute__((visibility("default")))

namespace FB {
namespace {

// This is set by NP_Initialize; every boundary call goes through it.
const KlnpBrowserFuncs* g_browser = nullptr;
// This counts NP_Initialize calls not yet matched by NP_Shutdown. Global initialisation runs on
// the step from 0 to 1, and deinitialisation on the step from 1 to 0.
int g_moduleCount = 0;
// This holds the thread of the latest NP_Initialize call; isBrowserThread compares against it.
std::thread::id g_browserThread;

bool isBrowserThread() {
    return std::this_thread::get_id() == g_browserThread;
}

// A job handed to the browser's event loop; runs and is destroyed on the browser thread.
void runJob(void* data) {
    // This takes ownership of the heap copy made by postJob, so the job is deleted after it runs,
    // even when it throws.
    std::unique_ptr<boost::function<void()>> job(static_cast<boost::function<void()>*>(data));
    try {
        (*job)();
    } catch (...) {
        // Jobs report their own failures; the browser thread goes on.
    }
}

// The browser passes only a void pointer to runJob, so the job is copied to the heap and runJob
// frees it.
void postJob(const boost::function<void()>& job) {
    g_browser->pluginthreadasynccall(runJob, new boost::function<void()>(job));
}

// Adapts releaseobject to the callback form that pluginthreadasynccall expects.
void releaseOnBrowser(void* object) {
    g_browser->releaseobject(static_cast<KlnpObject*>(object));
}

class NpHost : public BrowserHost {
public:
    void postToBrowserThread(const boost::function<void()>& job) override { postJob(job); }
};

// Owns a boundary variant until it goes out of scope.
struct VariantHolder {
    // The value starts as VOID, so a holder that no call ever filled still has a defined value
    // when the destructor releases it.
    KlnpVariant value{};
    VariantHolder() { value.type = KLNP_VOID; }
    ~VariantHolder() { g_browser->releasevariantvalue(&value); }
    // Copying is disabled so that each value is released exactly once.
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
};

class NpJSObject;
variant toVariant(const KlnpVariant& in, const BrowserHostPtr& host);
void fromVariant(const variant& in, KlnpVariant* out, const BrowserHostPtr& host);

// Boundary arguments for a call, released afterwards.
class ArgumentArray {
public:
    // Every slot is set to VOID before any conversion, so release() in the catch can run over all
    // slots, including those not yet filled.
    ArgumentArray(const VariantList& args, const BrowserHostPtr& host)
        : m_values(args.size()) {
        for (KlnpVariant& v : m_values) v.type = KLNP_VOID;
        try {
            for (std::size_t i = 0; i < args.size(); ++i) fromVariant(args[i], &m_values[i], host);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ArgumentArray() { release(); }
    const KlnpVariant* data() const { return m_values.data(); }
    uint32_t size() const { return static_cast<uint32_t>(m_values.size()); }

private:
    void release() {
        for (KlnpVariant& v : m_values) g_browser->releasevariantvalue(&v);
    }

    std::vector<KlnpVariant> m_values;
};

// A page object held by the plug-in. It is released on the browser thread, whichever thread lets it go.
class NpJSObject : public JSObject {
public:
    // The retain gives this wrapper its own reference, which the destructor gives back.
    NpJSObject(const BrowserHostPtr& host, KlnpObject* object)
        : JSObject(host)
        , m_object(g_browser->retainobject(object)) {}
    // The release must happen on the browser thread. From any other thread, the object pointer is
    // posted as the job's data and releaseOnBrowser frees it there.
    ~NpJSObject() override {
        if (isBrowserThread())
            g_browser->releaseobject(m_object);
        else
            g_browser->pluginthreadasynccall(releaseOnBrowser, m_object);
    }
    KlnpObject* object() const { return m_object; }

protected:
    // The holder releases the browser's result after toVariant has built the plug-in's own value
    // from it.
    variant getPropertyOnBrowser(const std::string& name) override {
        VariantHolder result;
        if (!m_object->klass->getProperty(m_object, name.c_str(), &result.value))
            throw std::runtime_error("Cannot read the page property " + name);
        return toVariant(result.value, getHost());
    }
    bool isArrayOnBrowser() override { return g_browser->objectkind(m_object) == KLNP_KIND_ARRAY; }
    // Each name and the list itself are browser memory, freed with memfree once the names are
    // copied.
    std::vector<std::string> memberNamesOnBrowser() override {
        char** names = nullptr;
        uint32_t count = 0;
        if (!m_object->klass->enumerate(m_object, &names, &count))
            throw std::runtime_error("Cannot list the page object's properties");
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) {
            out.emplace_back(names[i]);
            g_browser->memfree(names[i]);
        }
        g_browser->memfree(names);
        return out;
    }
    // An empty method name calls the object itself through invokeDefault. The converted arguments
    // are released when `in` goes out of scope, after the call.
    variant invokeOnBrowser(const std::string& method, const VariantList& args) override {
        BrowserHostPtr host = getHost();
        ArgumentArray in(args, host);
        VariantHolder result;
        bool ok =
            method.empty()
                ? m_object->klass->invokeDefault(m_object, in.data(), in.size(), &result.value)
                : m_object->klass->invoke(m_object, method.c_str(), in.data(), in.size(), &result.value);
        if (!ok) throw script_error("The page function failed");
        return toVariant(result.value, host);
    }

private:
    KlnpObject* m_object;
};

// This is declared ahead because ApiObject's constructor and toVariant refer to it before its
// definition.
extern const KlnpClass apiObjectClass;

// The page's view of a scripting object. It never owns the object: scripting objects handed out
// as shared references are kept by their host until freeRetainedObjects.
struct ApiObject : KlnpObject {
    // The initial 1 is the reference that apiObjectFor returns for a new view, which is why that
    // path does not call retainobject.
    ApiObject(const JSAPIWeakPtr& a, const BrowserHostPtr& h)
        : KlnpObject{&apiObjectClass, 1}
        , api(a)
        , host(h) {}
    // The reference is weak, so the page view does not keep the scripting object alive.
    JSAPIWeakPtr api;
    // The host is weak, so reachableApi can tell when the instance is gone.
    boost::weak_ptr<BrowserHost> host;
};

// One page view per scripting object, so that the page sees the same object each time it is
// handed out (two reads of a property holding it compare equal). Browser thread only.
std::map<JSAPIWeakPtr, ApiObject*, boost::owner_less<JSAPIWeakPtr>> g_apiObjects;

// The page view of the scripting object, retained for the caller.
KlnpObject* apiObjectFor(const JSAPIPtr& api, const BrowserHostPtr& host) {
    // owner_less compares control blocks, and the key's weak pointer keeps its control block, so a
    // dead scripting object's entry is never taken over by a new object.
    JSAPIWeakPtr key(api);
    auto found = g_apiObjects.find(key);
    // An existing view is retained for this caller. It keeps the host it was created with; the
    // host argument is not used on this path.
    if (found != g_apiObjects.end()) return g_browser->retainobject(found->second);
    // The unique_ptr frees the view if emplace throws.
    std::unique_ptr<ApiObject> object(new ApiObject(key, host));
    g_apiObjects.emplace(key, object.get());
    return object.release();
}

// The map entry is erased only when it points at this very view.
void deallocateApiObject(KlnpObject* object) {
    ApiObject* self = static_cast<ApiObject*>(object);
    auto found = g_apiObjects.find(self->api);
    if (found != g_apiObjects.end() && found->second == self) g_apiObjects.erase(found);
    delete self;
}

// Strings are copied with their explicit length, so embedded NUL characters survive, and a null
// chars pointer gives "". A view of one of this image's scripting objects comes back as its weak
// reference. Any other page object is wrapped in a new NpJSObject that retains it.
variant toVariant(const KlnpVariant& in, const BrowserHostPtr& host) {
    switch (in.type) {
        case KLNP_NULL:
            return variant(FBNull());
        case KLNP_BOOL:
            return variant(in.value.b);
        case KLNP_INT32:
            return variant(static_cast<int>(in.value.i));
        case KLNP_DOUBLE:
            return variant(in.value.d);
        case KLNP_STRING:
            return variant(std::string(in.value.s.chars ? in.value.s.chars : "", in.value.s.len));
        case KLNP_OBJECT:
            if (!in.value.obj) return variant(FBNull());
            if (in.value.obj->klass == &apiObjectClass)
                return variant(static_cast<ApiObject*>(in.value.obj)->api);
            return variant(JSObjectPtr(boost::make_shared<NpJSObject>(host, in.value.obj)));
        case KLNP_VOID:
        default:
            return variant();
    }
}

// Allocates length + 1 bytes of browser memory and NUL-terminates them; len excludes the NUL. Any
// earlier content of `out` is overwritten, not released.
void setString(KlnpVariant* out, const std::string& text) {
    char* chars = static_cast<char*>(g_browser->memalloc(static_cast<uint32_t>(text.size()) + 1));
    if (!chars) throw std::bad_alloc();
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    out->type = KLNP_STRING;
    out->value.s.chars = chars;
    out->value.s.len = static_cast<uint32_t>(text.size());
}

// Fills a new page array or object with the values; `out` owns it from the start.
template <class Entries, class NameOf>
void fillPageObject(KlnpObject* object, KlnpVariant* out, const Entries& entries, NameOf nameOf,
                    const BrowserHostPtr& host) {
    // A null from createarray or createobject is reported as bad_alloc. `out` holds the new object
    // before filling starts, so the catch's release frees the object together with whatever was
    // already set on it.
    if (!object) throw std::bad_alloc();
    out->type = KLNP_OBJECT;
    out->value.obj = object;
    try {
        std::size_t index = 0;
        for (const auto& entry : entries) {
            VariantHolder element;
            fromVariant(entry.second, &element.value, host);
            if (!object->klass->setProperty(object, nameOf(entry.first, index++).c_str(), &element.value))
                throw std::runtime_error("Cannot fill a page object");
        }
    } catch (...) {
        g_browser->releasevariantvalue(out);
        throw;
    }
}

// `out` is made VOID first, so Empty, and any early exit before another type is set, leaves a
// defined empty value. The boundary has only 32-bit integers and doubles, so 64-bit integers go
// across as their text form.
void fromVariant(const variant& in, KlnpVariant* out, const BrowserHostPtr& host) {
    out->type = KLNP_VOID;
    switch (in.kind()) {
        case variant::Kind::Empty:
            return;
        case variant::Kind::Null:
            out->type = KLNP_NULL;
            return;
        case variant::Kind::Bool:
            out->type = KLNP_BOOL;
            out->value.b = in.cast<bool>();
            return;
        case variant::Kind::Int:
            out->type = KLNP_INT32;
            out->value.i = in.cast<int>();
            return;
        case variant::Kind::Double:
            out->type = KLNP_DOUBLE;
            out->value.d = in.cast<double>();
            return;
        case variant::Kind::Int64:
        case variant::Kind::UInt64:
        case variant::Kind::String:
            setString(out, in.convert_cast<std::string>());
            return;
        case variant::Kind::List: {
            // The entries pair each element with its index. The name function ignores the first
            // field and names elements "0", "1", … by position.
            VariantList list = in.cast<VariantList>();
            std::vector<std::pair<std::size_t, variant>> entries;
            for (std::size_t i = 0; i < list.size(); ++i) entries.emplace_back(i, list[i]);
            fillPageObject(
                g_browser->createarray(), out, entries,
                [](std::size_t, std::size_t index) { return std::to_string(index); }, host);
            return;
        }
        case variant::Kind::Map:
            fillPageObject(
                g_browser->createobject(), out, in.cast<VariantMap>(),
                [](const std::string& key, std::size_t) { return key; }, host);
            return;
        case variant::Kind::Object: {
            auto object = boost::dynamic_pointer_cast<NpJSObject>(in.cast<JSObjectPtr>());
            if (!object) {
                out->type = KLNP_NULL;  // a page object of another browser has no form here
                return;
            }
            out->type = KLNP_OBJECT;
            // The retain gives `out` its own reference, released by whoever releases `out`.
            out->value.obj = g_browser->retainobject(object->object());
            return;
        }
        case variant::Kind::Api:
        case variant::Kind::WeakApi: {
            // A strong reference is retained by the host so the object outlives the return. A weak
            // one is not, so the page may later find it expired and get "The plugin is invalid".
            JSAPIPtr api = in.convert_cast<JSAPIPtr>();
            if (!api) {
                out->type = KLNP_NULL;
                return;
            }
            if (in.kind() == variant::Kind::Api && host) host->retainJSAPIPtr(api);
            out->type = KLNP_OBJECT;
            out->value.obj = apiObjectFor(api, host);
            return;
        }
    }
}

// The scripting object while the page may reach it, or null. Once its instance is destroyed (its
// host shut down) the page reaches nothing of the object, even while a call of the instance that
// is still running keeps the object itself alive: a browser lets nothing of an instance run after
// its destruction.
JSAPIPtr reachableApi(KlnpObject* object, BrowserHostPtr* host = nullptr) {
    // This must only be given ApiObjects; the callbacks in apiObjectClass are its only callers
    // here.
    ApiObject* self = static_cast<ApiObject*>(object);
    JSAPIPtr api = self->api.lock();
    BrowserHostPtr owner = self->host.lock();
    if (!api || !owner || owner->isShutDown()) return JSAPIPtr();
    if (host) *host = owner;
    return api;
}

// Runs a scripting object's operation for the page, turning every exception into a script
// exception; "The plugin is invalid" once the page may no longer reach the object.
template <class F>
bool guarded(KlnpObject* object, F f) {
    // On failure the exception text becomes the page's script exception and the callback returns
    // false.
    try {
        BrowserHostPtr host;
        JSAPIPtr api = reachableApi(object, &host);
        if (!api) throw script_error("The plugin is invalid");
        f(*api, host);
        return true;
    } catch (const std::exception& e) {
        g_browser->setexception(object, e.what());
    } catch (...) {
        g_browser->setexception(object, "Unknown exception");
    }
    return false;
}

VariantList toVariantList(const KlnpVariant* args, uint32_t count, const BrowserHostPtr& host) {
    VariantList list;
    // Reserving up front means converting the count arguments causes no reallocation.
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) list.push_back(toVariant(args[i], host));
    return list;
}

// The entries are matched to KlnpClass's fields by position, so their order must follow the
// struct.
const KlnpClass apiObjectClass = {
    /* deallocate */ deallocateApiObject,
    // An object the page may no longer reach has no methods and claims every property, so that
    // each read of it, and each call of a method read from it, raises "The plugin is invalid".
    /* hasMethod */
    [](KlnpObject* object, const char* name) {
        JSAPIPtr api = reachableApi(object);
        return api && api->HasMethod(name);
    },
    /* invoke */
    [](KlnpObject* object, const char* name, const KlnpVariant* args, uint32_t count, KlnpVariant* result) {
        // `result` is set to VOID first, so a failed call leaves nothing in it to release.
        result->type = KLNP_VOID;
        return guarded(object, [&](JSAPI& api, const BrowserHostPtr& host) {
            variant value = api.Invoke(name, toVariantList(args, count, host));
            fromVariant(value, result, host);
        });
    },
    /* invokeDefault */
    [](KlnpObject* object, const KlnpVariant* args, uint32_t count, KlnpVariant* result) {
        result->type = KLNP_VOID;
        return guarded(object, [&](JSAPI& api, const BrowserHostPtr& host) {
            // Calling the object itself becomes Invoke with an empty name. Unless a method "" is
            // registered, this fails with "No such method: ", which becomes a script exception.
            fromVariant(api.Invoke("", toVariantList(args, count, host)), result, host);
        });
    },
    /* hasProperty */
    [](KlnpObject* object, const char* name) {
        JSAPIPtr api = reachableApi(object);
        return !api || api->HasProperty(name);
    },
    /* getProperty */
    [](KlnpObject* object, const char* name, KlnpVariant* result) {
        result->type = KLNP_VOID;
        return guarded(object, [&](JSAPI& api, const BrowserHostPtr& host) {
            fromVariant(api.GetProperty(name), result, host);
        });
    },
    /* setProperty */
    [](KlnpObject* object, const char* name, const KlnpVariant* value) {
        return guarded(object, [&](JSAPI& api, const BrowserHostPtr& host) {
            api.SetProperty(name, toVariant(*value, host));
        });
    },
    /* enumerate */
    [](KlnpObject* object, char*** names, uint32_t* count) {
        *names = nullptr;
        *count = 0;
        // On failure *names stays null and *count stays 0. On success the caller owns the list and
        // each name, all in browser memory.
        return guarded(object, [&](JSAPI& api, const BrowserHostPtr&) {
            std::vector<std::string> members = api.getMemberNames();
            char** list = static_cast<char**>(
                g_browser->memalloc(static_cast<uint32_t>(members.size() * sizeof(char*)) + 1));
            if (!list) throw std::bad_alloc();
            uint32_t filled = 0;
            for (const std::string& member : members) {
                KlnpVariant text;
                try {
                    setString(&text, member);
                } catch (...) {
                    // A failed name allocation frees the names already copied and the list before
                    // rethrowing.
                    for (uint32_t i = 0; i < filled; ++i) g_browser->memfree(list[i]);
                    g_browser->memfree(list);
                    throw;
                }
                list[filled++] = text.value.s.chars;
            }
            *names = list;
            *count = filled;
        });
    },
};

// The path of this plug-in image, found from one of its own functions.
std::string imagePath() {
    Dl_info info{};
    // dladdr on this image's own exported entry point gives the file the image was loaded from.
    if (dladdr(reinterpret_cast<void*>(&NP_GetEntryPoints), &info) == 0 || !info.dli_fname)
        throw std::runtime_error("Cannot find the plug-in image's path");
    char resolved[PATH_MAX];
    // realpath resolves links and relative parts; if it fails, the name as loaded is used.
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

// This is stored in the instance's pdata. `scriptable` is the instance's own reference to the page
// view, made once by getScriptableObject.
struct InstanceData {
    boost::shared_ptr<NpHost> host;
    std::unique_ptr<PluginInstance> instance;
    KlnpObject* scriptable = nullptr;
};

int newInstance(const char* mimeType, KlnpInstance* npp) {
    if (!npp || !mimeType) return KLNPERR_INVALID_PARAM;
    try {
        // The data stays owned by the unique_ptr until everything has succeeded, so a failure
        // frees it and leaves pdata untouched.
        auto data = std::make_unique<InstanceData>();
        data->host = boost::make_shared<NpHost>();
        data->instance =
            std::make_unique<PluginInstance>(getFactoryInstance(), mimeType, data->host, imagePath());
        npp->pdata = data.release();
        return KLNPERR_NO_ERROR;
    } catch (const std::bad_alloc& e) {
        // Failures are printed to standard output and mapped to an error code; nothing propagates
        // to the browser.
        std::cout << e.what() << std::endl;
        return KLNPERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return KLNPERR_GENERIC_ERROR;
    } catch (...) {
        return KLNPERR_GENERIC_ERROR;
    }
}

int destroyInstance(KlnpInstance* npp) {
    if (!npp || !npp->pdata) return KLNPERR_INVALID_INSTANCE;
    // pdata is cleared before any teardown, so a second destroy of the same instance returns
    // INVALID_INSTANCE.
    std::unique_ptr<InstanceData> data(static_cast<InstanceData*>(npp->pdata));
    npp->pdata = nullptr;
    // The instance's reference to the page view is given up first. Resetting the PluginInstance
    // then shuts the host down, and from then on no page view of this instance reaches its
    // scripting object.
    if (data->scriptable) g_browser->releaseobject(data->scriptable);
    try {
        data->instance.reset();
    } catch (...) {
        return KLNPERR_GENERIC_ERROR;
    }
    return KLNPERR_NO_ERROR;
}

// The first call creates the page view and InstanceData keeps that reference. Each call then
// returns a further retained reference for the browser.
int getScriptableObject(KlnpInstance* npp, KlnpObject** object) {
    if (!npp || !npp->pdata || !object) return KLNPERR_INVALID_PARAM;
    InstanceData* data = static_cast<InstanceData*>(npp->pdata);
    try {
        if (!data->scriptable) {
            JSAPIPtr root = data->instance->plugin()->getRootJSAPI();
            // A null root is not cached, so a later call asks the plug-in again.
            if (!root) return KLNPERR_GENERIC_ERROR;
            data->scriptable = apiObjectFor(root, data->host);
        }
        *object = g_browser->retainobject(data->scriptable);
        return KLNPERR_NO_ERROR;
    } catch (const std::bad_alloc&) {
        return KLNPERR_OUT_OF_MEMORY;
    } catch (...) {
        return KLNPERR_GENERIC_ERROR;
    }
}

int getValue(KlnpPluginVariable variable, const char* mimeType, char** value) {
    if (!value) return KLNPERR_INVALID_PARAM;
    *value = nullptr;
    if (!g_browser) return KLNPERR_GENERIC_ERROR;  // strings are handed over in the browser's memory
    const std::string type = mimeType ? mimeType : "";
    try {
        std::string text;
        switch (variable) {
            case KLNP_PV_NAME:
                text = getPluginName(type);
                break;
            case KLNP_PV_DESCRIPTION:
                text = getPluginDescription(type);
                break;
            case KLNP_PV_MIME_DESCRIPTION:
                text = getPluginMimeDescription();
                break;
            default:
                // Any variable other than name, description and MIME description is refused as an
                // invalid parameter.
                return KLNPERR_INVALID_PARAM;
        }
        KlnpVariant out;
        setString(&out, text);
        *value = out.value.s.chars;
        return KLNPERR_NO_ERROR;
    } catch (const std::bad_alloc&) {
        return KLNPERR_OUT_OF_MEMORY;
    } catch (...) {
        return KLNPERR_GENERIC_ERROR;
    }
}

}  // namespace
}  // namespace FB

KLNP_EXPORT int NP_GetEntryPoints(KlnpPluginFuncs* funcs) {
    if (!funcs) return KLNPERR_INVALID_PARAM;
    // Recording the table size tells the browser how many entries were filled.
    funcs->size = sizeof(KlnpPluginFuncs);
    funcs->newp = FB::newInstance;
    funcs->destroy = FB::destroyInstance;
    funcs->getscriptableobject = FB::getScriptableObject;
    funcs->getvalue = FB::getValue;
    return KLNPERR_NO_ERROR;
}

KLNP_EXPORT int NP_Initialize(const KlnpBrowserFuncs* browser) {
    // The browser's table must be at least as large as the one this image was built against.
    if (!browser || browser->size < sizeof(KlnpBrowserFuncs)) return KLNPERR_INVALID_PARAM;
    FB::g_browser = browser;
    // Every call overwrites the browser table and the browser thread.
    FB::g_browserThread = std::this_thread::get_id();
    if (FB::g_moduleCount++ == 0) {
        try {
            FB::getFactoryInstance()->globalPluginInitialize();
        } catch (const std::bad_alloc&) {
            // The count is rolled back on failure, so the next NP_Initialize retries the global
            // initialisation.
            --FB::g_moduleCount;
            return KLNPERR_OUT_OF_MEMORY;
        } catch (...) {
            --FB::g_moduleCount;
            return KLNPERR_GENERIC_ERROR;
        }
    }
    return KLNPERR_NO_ERROR;
}

KLNP_EXPORT int NP_Shutdown(void) {
    // An NP_Shutdown without a matching NP_Initialize is refused.
    if (FB::g_moduleCount == 0) return KLNPERR_GENERIC_ERROR;
    if (--FB::g_moduleCount == 0) {
        try {
            // If deinitialisation fails, the count is still zero, so a later NP_Initialize runs
            // the global initialisation again.
            FB::getFactoryInstance()->globalPluginDeinitialize();
        } catch (...) {
            return KLNPERR_GENERIC_ERROR;
        }
    }
    return KLNPERR_NO_ERROR;
}
