// A host that ends without NP_Shutdown, as a browser does that crashes, is killed at its own
// shutdown or skips the call on a fast exit: it loads the plug-in image, creates an element,
// makes the case's calls, destroys the element and returns from main with the image and the
// token module still loaded. Everything the plug-in left must end with the process quietly.
//
// exit_without_shutdown <plug-in image> <work folder> <case>
//   plain     the element only (the token list read)
//   login     the user logged in
//   save-pin  the user logged in and the PIN saved to the cache beside the image
//   cached    an earlier process saved the PIN: the token is logged in by the cache
// The image runs from a copy of its folder in "plugin" of the work folder, the software token
// keeps its state in "token" there, so that processes over one work folder share both.
// Exits 0 when every call did what it should; the process's own end decides the rest.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "klnp/klnp.h"
#include "plugin_folder.h"

namespace {

const char* const mimeType = "application/x-kalvern-pki";
const char* const userPin = "12345678";

// The browser's side of the boundary, as small as the calls below need. Every call but
// pluginthreadasynccall comes on this program's one thread.
std::string g_exception;
std::mutex g_jobsMutex;
std::deque<std::function<void()>> g_jobs;

KlnpObject* retainObject(KlnpObject* object) {
    if (object) ++object->referenceCount;
    return object;
}

void releaseObject(KlnpObject* object) {
    if (object && --object->referenceCount == 0) object->klass->deallocate(object);
}

void releaseVariantValue(KlnpVariant* value) {
    if (value->type == KLNP_STRING) std::free(value->value.s.chars);
    if (value->type == KLNP_OBJECT) releaseObject(value->value.obj);
    value->type = KLNP_VOID;
}

// The page objects the plug-in makes for its results; their contents are not needed here.
struct ResultObject : KlnpObject {
    KlnpObjectKind kind;
};
const KlnpClass resultClass = {
    [](KlnpObject* object) { delete static_cast<ResultObject*>(object); },
    [](KlnpObject*, const char*) { return false; },
    [](KlnpObject*, const char*, const KlnpVariant*, uint32_t, KlnpVariant*) { return false; },
    [](KlnpObject*, const KlnpVariant*, uint32_t, KlnpVariant*) { return false; },
    [](KlnpObject*, const char*) { return false; },
    [](KlnpObject*, const char*, KlnpVariant*) { return false; },
    [](KlnpObject*, const char*, const KlnpVariant*) { return true; },
    [](KlnpObject*, char***, uint32_t*) { return false; },
};
KlnpObject* newResultObject(KlnpObjectKind kind) {
    return new ResultObject{{&resultClass, 1}, kind};
}

const KlnpBrowserFuncs browserFuncs = {
    sizeof(KlnpBrowserFuncs),
    [](uint32_t size) { return std::malloc(size); },
    std::free,
    retainObject,
    releaseObject,
    releaseVariantValue,
    [](KlnpObject*, const char* message) { g_exception = message; },
    [](void (*func)(void*), void* data) {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        g_jobs.push_back([func, data] { func(data); });
    },
    [] { return newResultObject(KLNP_KIND_ARRAY); },
    [] { return newResultObject(KLNP_KIND_OBJECT); },
    [](KlnpObject* object) {
        return object->klass == &resultClass ? static_cast<ResultObject*>(object)->kind : KLNP_KIND_OTHER;
    },
};

// Runs the jobs the plug-in handed to the browser thread, as a browser's event loop would.
void runJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(g_jobsMutex);
            if (g_jobs.empty()) return;
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        job();
    }
}

KlnpVariant number(int value) {
    KlnpVariant v{};
    v.type = KLNP_INT32;
    v.value.i = value;
    return v;
}

KlnpVariant text(const char* value) {
    KlnpVariant v{};
    v.type = KLNP_STRING;
    v.value.s.chars = const_cast<char*>(value);
    v.value.s.len = static_cast<uint32_t>(std::strlen(value));
    return v;
}

// Calls a method of the scripting object; a script exception fails the run.
KlnpVariant invoke(KlnpObject* api, const char* method, std::vector<KlnpVariant> args) {
    KlnpVariant result{};
    if (!api->klass->invoke(api, method, args.data(), static_cast<uint32_t>(args.size()), &result))
        throw std::runtime_error(std::string(method) + " failed: " + g_exception);
    return result;
}

// The scripting object's constant, in the form the page reads it.
KlnpVariant property(KlnpObject* api, const char* name) {
    KlnpVariant value{};
    if (!api->klass->getProperty(api, name, &value)) throw std::runtime_error(std::string("no ") + name);
    return value;
}

bool loggedIn(KlnpObject* api) {
    KlnpVariant selector = property(api, "TOKEN_INFO_IS_LOGGED_IN");
    KlnpVariant result = invoke(api, "getDeviceInfo", {number(0), selector});
    releaseVariantValue(&selector);
    return result.type == KLNP_BOOL && result.value.b;
}

void runCase(const KlnpPluginFuncs& plugin, const std::string& what) {
    KlnpInstance instance{};
    if (plugin.newp(mimeType, &instance) != KLNPERR_NO_ERROR) throw std::runtime_error("no element");
    KlnpObject* api = nullptr;
    if (plugin.getscriptableobject(&instance, &api) != KLNPERR_NO_ERROR)
        throw std::runtime_error("no object");

    KlnpVariant devices = invoke(api, "enumerateDevices", {});
    releaseVariantValue(&devices);
    if (what == "login" || what == "save-pin") {
        invoke(api, "login", {number(0), text(userPin)});
        if (what == "save-pin") invoke(api, "savePin", {number(0)});
    }
    if (what != "plain" && !loggedIn(api)) throw std::runtime_error("not logged in");

    releaseObject(api);
    if (plugin.destroy(&instance) != KLNPERR_NO_ERROR) throw std::runtime_error("element not destroyed");
    runJobs();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> cases = {"plain", "login", "save-pin", "cached"};
    if (argc != 4 || std::find(cases.begin(), cases.end(), argv[3]) == cases.end()) {
        std::fprintf(stderr, "usage: %s <plug-in image> <work folder> plain|login|save-pin|cached\n",
                     argv[0]);
        return 2;
    }
    try {
        const std::string work = argv[2];
        const std::string copy = Browser::copyPluginFolder(argv[1], work + "/plugin");
        Browser::makeFolder(work + "/token");
        if (setenv("KLSOFT_STATE", (work + "/token").c_str(), 1) != 0)
            throw std::runtime_error("cannot set the token state folder");
        // Never closed: the image and the module it loads stay until the process ends.
        void* image = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!image) throw std::runtime_error(dlerror());
        auto getEntryPoints = reinterpret_cast<KlnpGetEntryPointsFunc>(dlsym(image, "NP_GetEntryPoints"));
        auto initialize = reinterpret_cast<KlnpInitializeFunc>(dlsym(image, "NP_Initialize"));
        KlnpPluginFuncs plugin{};
        plugin.size = sizeof(plugin);
        if (!getEntryPoints || !initialize || getEntryPoints(&plugin) != KLNPERR_NO_ERROR ||
            initialize(&browserFuncs) != KLNPERR_NO_ERROR)
            throw std::runtime_error("the plug-in did not start");
        runCase(plugin, argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[3], e.what());
        return 1;
    }
    // No NP_Shutdown.
    return 0;
}
