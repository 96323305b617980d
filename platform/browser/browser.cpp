// The stand-in browser. One thread (the caller of run) is the browser thread: it runs the
// plug-in's entry points, the page scripts, every call into the plug-in and every job of the
// event loop.
//
// Duktape reports script errors by unwinding its own frames, so code that Duktape calls, and
// code that calls Duktape outside a protected call, holds no C++ object that needs destruction
// and lets no C++ exception out: such functions are noexcept and keep to plain data; C++
// containers are touched only in small noexcept helpers.
#include "browser.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <duktape.h>

#include "event_loop.h"
#include "klnp/klnp.h"
#include "page_text.h"
#include "plugin_folder.h"
#include "token_control.h"
#include "work_folder.h"

namespace Browser {
namespace {

// Hidden keys are never seen by page scripts, and on a proxy they apply to its target.
#define HIDDEN_OBJECT                                                                                        \
    "\xFF"                                                                                                   \
    "klnpObject"
#define HIDDEN_ELEMENT                                                                                       \
    "\xFF"                                                                                                   \
    "klnpElement"
#define HIDDEN_METHOD                                                                                        \
    "\xFF"                                                                                                   \
    "klnpMethod"
#define HIDDEN_TARGET                                                                                        \
    "\xFF"                                                                                                   \
    "klnpTarget"
#define HIDDEN_OWNER                                                                                         \
    "\xFF"                                                                                                   \
    "klnpOwner"
#define HIDDEN_FINALIZER                                                                                     \
    "\xFF"                                                                                                   \
    "klnpFinalizer"
#define STASH_PAGE_OBJECTS "pageObjects"
#define STASH_TIMERS       "timers"
#define STASH_PROXIES      "proxies"

// A plug-in element of the page: its record lives from its creation until its destruction has
// returned. Page objects name an element by its number (never 0, never reused), so that nothing
// the page keeps refers to a record that is gone.
typedef uint64_t ElementId;
struct Element {
    KlnpInstance instance{};
    bool alive = false;  // created and not yet being destroyed
};

// A page value held by the plug-in; the value itself stays in the heap stash under `key`.
struct PageObject : KlnpObject {
    uint32_t key;
    KlnpObjectKind kind;
};

struct State {
    duk_context* ctx = nullptr;
    EventLoop loop;
    std::thread::id thread;
    void* image = nullptr;
    KlnpPluginFuncs plugin{};
    KlnpInitializeFunc initialize = nullptr;
    KlnpShutdownFunc shutdown = nullptr;
    KlnpBrowserFuncs funcs{};
    bool exceptionSet = false;
    std::string exceptionMessage;
    std::map<ElementId, Element> elements;
    ElementId nextElement = 1;
    uint32_t nextKey = 1;
    bool done = false;
    std::vector<std::string> failures;
    // The MIME types the plug-in's bundle registers; empty: any type.
    std::vector<std::string> mimeTypes;
    // The folder of readWorkFile and writeWorkFile; closed unless the command line names one.
    WorkFolder workFolder;
    // Wrappers of plug-in objects made and not yet collected (pluginWrappers()).
    uint32_t wrappers = 0;
    // Plug-in code on the browser thread's stack (PluginOnStack), and a module restart that page
    // code it ran asked for.
    int pluginDepth = 0;
    bool restartPending = false;
};
State g;

bool onBrowserThread() {
    return std::this_thread::get_id() == g.thread;
}

void restartDeferred() noexcept;

// Plug-in code on the browser thread's stack for the guard's life: a method call or a property
// read or write of a plug-in object, or a job of the plug-in, any of which may run page code. A
// browser never unloads a plug-in while its code runs, so a module restart that such page code
// asks for waits until the outermost guard has gone.
struct PluginOnStack {
    PluginOnStack() noexcept { ++g.pluginDepth; }
    PluginOnStack(const PluginOnStack&) = delete;
    PluginOnStack& operator=(const PluginOnStack&) = delete;
    ~PluginOnStack() {
        if (--g.pluginDepth == 0 && g.restartPending) restartDeferred();
    }
};

// The text is the page's (its own texts are ASCII, the same in both forms).
void recordFailure(const char* text) noexcept {
    try {
        g.failures.push_back(utf8FromPageText(std::string(text)));
        std::fprintf(stderr, "page failure: %s\n", g.failures.back().c_str());
    } catch (...) {
        std::fputs("page failure (no memory to record it)\n", stderr);
    }
}

// ---- browser functions handed to the plug-in ----

extern const KlnpClass pageObjectClass;

void* memAlloc(uint32_t size) noexcept {
    return std::malloc(size ? size : 1);
}
void memFree(void* p) noexcept {
    std::free(p);
}

void releaseObject(KlnpObject* object) noexcept;

KlnpObject* retainObject(KlnpObject* object) noexcept {
    if (!object) return object;
    if (!onBrowserThread()) {
        recordFailure("an object was retained outside the browser thread");
        return object;
    }
    ++object->referenceCount;
    return object;
}

void releaseObjectLater(void* object) {
    releaseObject(static_cast<KlnpObject*>(object));
}

void releaseObject(KlnpObject* object) noexcept {
    if (!object) return;
    if (!onBrowserThread()) {
        recordFailure("an object was released outside the browser thread");
        try {
            g.loop.post([object] { releaseObjectLater(object); });
        } catch (...) {}
        return;
    }
    if (--object->referenceCount == 0) object->klass->deallocate(object);
}

void releaseVariantValue(KlnpVariant* value) noexcept {
    if (!value) return;
    if (value->type == KLNP_STRING) std::free(value->value.s.chars);
    if (value->type == KLNP_OBJECT) releaseObject(value->value.obj);
    value->type = KLNP_VOID;
}

void setException(KlnpObject*, const char* message) noexcept {
    try {
        g.exceptionMessage = message ? message : "";
        g.exceptionSet = true;
    } catch (...) {
        g.exceptionMessage.clear();
        g.exceptionSet = false;
    }
}

void asyncCall(void (*func)(void*), void* data) noexcept {
    try {
        g.loop.post([func, data] {
            const PluginOnStack running;
            func(data);
        });
    } catch (...) {
        std::fputs("browser: a job from the plug-in was lost\n", stderr);
    }
}

KlnpObjectKind objectKind(KlnpObject* object) noexcept {
    if (!object || object->klass != &pageObjectClass) return KLNP_KIND_OTHER;
    return static_cast<PageObject*>(object)->kind;
}

// ---- texts between the page and the plug-in (plain code; may unwind on engine errors) ----
// The page's strings are in Duktape's form, the plug-in's in UTF-8 (page_text.h). The converted
// bytes are kept in engine buffers, which the engine frees however the call ends.

// Pushes a UTF-8 text of the plug-in as a page string.
void pushUtf8(duk_context* ctx, const char* text, std::size_t size) {
    std::size_t length = pageTextFromUtf8(text, size, nullptr);
    pageTextFromUtf8(text, size, static_cast<char*>(duk_push_fixed_buffer(ctx, length)));
    duk_buffer_to_string(ctx, -1);
}

void pushUtf8(duk_context* ctx, const char* text) {
    pushUtf8(ctx, text ? text : "", text ? std::strlen(text) : 0);
}

// The UTF-8 form of a page string in malloc'ed memory, NUL-terminated, for the plug-in to own;
// its length without the NUL goes to size. Null when there is no memory.
char* mallocUtf8(const char* text, std::size_t length, std::size_t* size) noexcept {
    std::size_t converted = utf8FromPageText(text, length, nullptr);
    char* copy = static_cast<char*>(std::malloc(converted + 1));
    if (!copy) return nullptr;
    utf8FromPageText(text, length, copy);
    copy[converted] = '\0';
    if (size) *size = converted;
    return copy;
}

// Pushes the UTF-8 form of the page string at index and gives it, NUL-terminated; it stays
// valid while the pushed value is on the stack. The page never sees the pushed value.
const char* pushAsUtf8(duk_context* ctx, duk_idx_t index, duk_size_t* size = nullptr) {
    duk_size_t length = 0;
    const char* text = duk_require_lstring(ctx, index, &length);
    void* room = duk_push_fixed_buffer(ctx, utf8FromPageText(text, length, nullptr));
    utf8FromPageText(text, length, static_cast<char*>(room));
    duk_buffer_to_string(ctx, -1);
    return duk_get_lstring(ctx, -1, size);
}

// ---- values between the page and the plug-in (plain code; may unwind on engine errors) ----

void pushStashTable(duk_context* ctx, const char* table) {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, table);
    duk_remove(ctx, -2);
}

PageObject* newPageObject(duk_context* ctx, duk_idx_t index) {
    index = duk_normalize_index(ctx, index);
    PageObject* object = static_cast<PageObject*>(std::malloc(sizeof(PageObject)));
    if (!object) return nullptr;
    object->klass = &pageObjectClass;
    object->referenceCount = 1;
    object->key = g.nextKey++;
    object->kind = duk_is_array(ctx, index)      ? KLNP_KIND_ARRAY
                   : duk_is_function(ctx, index) ? KLNP_KIND_FUNCTION
                                                 : KLNP_KIND_OBJECT;
    pushStashTable(ctx, STASH_PAGE_OBJECTS);
    duk_dup(ctx, index);
    duk_put_prop_index(ctx, -2, object->key);
    duk_pop(ctx);
    return object;
}

void pushPageObject(duk_context* ctx, PageObject* object) {
    pushStashTable(ctx, STASH_PAGE_OBJECTS);
    duk_get_prop_index(ctx, -1, object->key);
    duk_remove(ctx, -2);
}

// The plug-in object behind a proxy the browser made, or null.
KlnpObject* pluginObjectOf(duk_context* ctx, duk_idx_t index) {
    if (!duk_is_object(ctx, index)) return nullptr;
    duk_get_prop_string(ctx, index, HIDDEN_OBJECT);
    KlnpObject* object = static_cast<KlnpObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return object;
}

// Reads the value at index into out (owned by the receiver); false when memory ran out.
bool readVariant(duk_context* ctx, duk_idx_t index, KlnpVariant* out) {
    out->type = KLNP_VOID;
    switch (duk_get_type(ctx, index)) {
        case DUK_TYPE_NULL:
            out->type = KLNP_NULL;
            return true;
        case DUK_TYPE_BOOLEAN:
            out->type = KLNP_BOOL;
            out->value.b = duk_get_boolean(ctx, index);
            return true;
        case DUK_TYPE_NUMBER: {
            double d = duk_get_number(ctx, index);
            if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d))) {
                out->type = KLNP_INT32;
                out->value.i = static_cast<int32_t>(d);
            } else {
                out->type = KLNP_DOUBLE;
                out->value.d = d;
            }
            return true;
        }
        case DUK_TYPE_STRING: {
            duk_size_t len = 0;
            const char* chars = duk_get_lstring(ctx, index, &len);
            std::size_t size = 0;
            char* copy = mallocUtf8(chars, len, &size);
            if (!copy) return false;
            out->type = KLNP_STRING;
            out->value.s.chars = copy;
            out->value.s.len = static_cast<uint32_t>(size);
            return true;
        }
        case DUK_TYPE_OBJECT:
        case DUK_TYPE_LIGHTFUNC: {
            KlnpObject* object = pluginObjectOf(ctx, index);
            if (object) {
                out->type = KLNP_OBJECT;
                out->value.obj = retainObject(object);
                return true;
            }
            PageObject* page = newPageObject(ctx, index);
            if (!page) return false;
            out->type = KLNP_OBJECT;
            out->value.obj = page;
            return true;
        }
        default:
            return true;  // undefined, buffers and pointers reach the plug-in as undefined
    }
}

void pushPluginProxy(duk_context* ctx, KlnpObject* object, ElementId owner);

// Pushes a value of the plug-in; a wrapper it makes for a plug-in object belongs to the owner.
void pushVariant(duk_context* ctx, const KlnpVariant* value, ElementId owner) {
    switch (value->type) {
        case KLNP_NULL:
            duk_push_null(ctx);
            return;
        case KLNP_BOOL:
            duk_push_boolean(ctx, value->value.b);
            return;
        case KLNP_INT32:
            duk_push_int(ctx, value->value.i);
            return;
        case KLNP_DOUBLE:
            duk_push_number(ctx, value->value.d);
            return;
        case KLNP_STRING:
            pushUtf8(ctx, value->value.s.chars ? value->value.s.chars : "", value->value.s.len);
            return;
        case KLNP_OBJECT:
            if (!value->value.obj)
                duk_push_null(ctx);
            else if (value->value.obj->klass == &pageObjectClass)
                pushPageObject(ctx, static_cast<PageObject*>(value->value.obj));
            else
                pushPluginProxy(ctx, value->value.obj, owner);
            return;
        case KLNP_VOID:
        default:
            duk_push_undefined(ctx);
            return;
    }
}

// Pushes the result of a call into a wrapper and releases it; the wrapper's element owns what it gives.
void pushResult(duk_context* ctx, KlnpVariant* result, ElementId owner) {
    pushVariant(ctx, result, owner);
    releaseVariantValue(result);
}

duk_ret_t throwPluginError(duk_context* ctx) {
    bool set = g.exceptionSet;
    g.exceptionSet = false;
    if (set)
        pushUtf8(ctx, g.exceptionMessage.data(), g.exceptionMessage.size());
    else
        duk_push_string(ctx, "Error calling the plug-in");
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", duk_get_string(ctx, -1));
    return duk_throw(ctx);
}

void clearException() {
    g.exceptionSet = false;
}

// Page arguments for a plug-in call, in a malloc'ed array.
KlnpVariant* readArguments(duk_context* ctx, duk_idx_t count) {
    KlnpVariant* args = static_cast<KlnpVariant*>(std::calloc(count ? count : 1, sizeof(KlnpVariant)));
    if (!args) return nullptr;
    for (duk_idx_t i = 0; i < count; ++i) {
        if (!readVariant(ctx, i, &args[i])) {
            for (duk_idx_t j = 0; j < i; ++j) releaseVariantValue(&args[j]);
            std::free(args);
            return nullptr;
        }
    }
    return args;
}

void releaseArguments(KlnpVariant* args, duk_idx_t count) {
    for (duk_idx_t i = 0; i < count; ++i) releaseVariantValue(&args[i]);
    std::free(args);
}

// ---- plug-in objects as page objects: proxies whose traps call the plug-in ----

KlnpObject* targetObject(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, HIDDEN_OBJECT);
    KlnpObject* object = static_cast<KlnpObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return object;
}

// The element number under the hidden key of the object at index; 0 for none.
ElementId elementIdAt(duk_context* ctx, duk_idx_t index, const char* key) {
    duk_get_prop_string(ctx, index, key);
    ElementId id = static_cast<ElementId>(duk_get_number_default(ctx, -1, 0));
    duk_pop(ctx);
    return id;
}

void putElementId(duk_context* ctx, duk_idx_t index, const char* key, ElementId id) {
    index = duk_normalize_index(ctx, index);
    duk_push_number(ctx, static_cast<double>(id));  // exact: far fewer than 2^53 elements
    duk_put_prop_string(ctx, index, key);
}

// The element whose wrapper (or its target, or a method read from it) is at index; 0 for none.
ElementId ownerAt(duk_context* ctx, duk_idx_t index) {
    return elementIdAt(ctx, index, HIDDEN_OWNER);
}

// The element's record while it has one, or null.
Element* findElement(ElementId id) noexcept {
    auto found = g.elements.find(id);
    return found == g.elements.end() ? nullptr : &found->second;
}

bool isAlive(ElementId id) noexcept {
    Element* element = findElement(id);
    return element && element->alive;
}

duk_ret_t methodCall(duk_context* ctx) noexcept {
    duk_idx_t count = duk_get_top(ctx);  // the arguments the page really passed
    duk_push_current_function(ctx);
    ElementId owner = ownerAt(ctx, -1);
    duk_get_prop_string(ctx, -1, HIDDEN_OBJECT);
    KlnpObject* object = static_cast<KlnpObject*>(duk_get_pointer(ctx, -1));
    duk_get_prop_string(ctx, -2, HIDDEN_METHOD);
    const char* name = duk_get_string(ctx, -1);
    if (!object || !name) return DUK_RET_TYPE_ERROR;
    KlnpVariant* args = readArguments(ctx, count);
    if (!args) return DUK_RET_RANGE_ERROR;
    KlnpVariant result;
    result.type = KLNP_VOID;
    clearException();
    bool ok;
    {
        const PluginOnStack running;
        ok = object->klass->invoke(object, name, args, static_cast<uint32_t>(count), &result);
        releaseArguments(args, count);
    }
    if (!ok) return throwPluginError(ctx);
    pushResult(ctx, &result, owner);
    return 1;
}

duk_ret_t trapGet(duk_context* ctx) noexcept {  // (target, key, receiver)
    KlnpObject* object = targetObject(ctx);
    if (!object || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
    const char* name = pushAsUtf8(ctx, 1);
    duk_idx_t nameIndex = duk_get_top_index(ctx);
    if (object->klass->hasMethod(object, name)) {
        duk_push_c_function(ctx, methodCall, DUK_VARARGS);
        duk_push_pointer(ctx, object);
        duk_put_prop_string(ctx, -2, HIDDEN_OBJECT);
        duk_dup(ctx, 0);  // keeps the plug-in object alive with the function
        duk_put_prop_string(ctx, -2, HIDDEN_TARGET);
        putElementId(ctx, -1, HIDDEN_OWNER, ownerAt(ctx, 0));
        duk_dup(ctx, nameIndex);  // the name as the plug-in takes it
        duk_put_prop_string(ctx, -2, HIDDEN_METHOD);
        return 1;
    }
    if (!object->klass->hasProperty(object, name)) return 0;
    KlnpVariant result;
    result.type = KLNP_VOID;
    clearException();
    bool ok;
    {
        const PluginOnStack running;
        ok = object->klass->getProperty(object, name, &result);
    }
    if (!ok) return throwPluginError(ctx);
    pushResult(ctx, &result, ownerAt(ctx, 0));
    return 1;
}

duk_ret_t trapSet(duk_context* ctx) noexcept {  // (target, key, value, receiver)
    KlnpObject* object = targetObject(ctx);
    if (!object || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    const char* name = pushAsUtf8(ctx, 1);
    KlnpVariant value;
    if (!readVariant(ctx, 2, &value)) return DUK_RET_RANGE_ERROR;
    clearException();
    bool ok;
    {
        const PluginOnStack running;
        ok = object->klass->setProperty(object, name, &value);
        releaseVariantValue(&value);
    }
    if (!ok) return throwPluginError(ctx);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t trapHas(duk_context* ctx) noexcept {  // (target, key)
    KlnpObject* object = targetObject(ctx);
    bool has = false;
    if (object && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
        const char* name = pushAsUtf8(ctx, 1);
        has = object->klass->hasMethod(object, name) || object->klass->hasProperty(object, name);
    }
    duk_push_boolean(ctx, has);
    return 1;
}

duk_ret_t trapOwnKeys(duk_context* ctx) noexcept {  // (target)
    KlnpObject* object = targetObject(ctx);
    char** names = nullptr;
    uint32_t count = 0;
    clearException();
    if (!object || !object->klass->enumerate(object, &names, &count)) return throwPluginError(ctx);
    duk_push_array(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        pushUtf8(ctx, names[i]);
        duk_dup(ctx, -1);
        duk_put_prop_index(ctx, -3, i);
        // The engine keeps only the names that the target holds as enumerable properties
        // (Object.keys, for-in); reads still go to the plug-in through the traps.
        duk_push_undefined(ctx);
        duk_put_prop(ctx, 0);
        std::free(names[i]);
    }
    std::free(names);
    return 1;
}

duk_ret_t targetFinalizer(duk_context* ctx) noexcept {  // (target)
    duk_get_prop_string(ctx, 0, HIDDEN_OBJECT);
    KlnpObject* object = static_cast<KlnpObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    if (object) {
        duk_push_pointer(ctx, nullptr);
        duk_put_prop_string(ctx, 0, HIDDEN_OBJECT);
        releaseObject(object);
        --g.wrappers;
    }
    return 0;
}

// The page object (wrapper) for a plug-in object. A plug-in object has one wrapper, as in a
// browser that keeps its wrappers: the page sees the same object each time the plug-in hands it
// out. The wrapper holds one reference, released when it is collected. The table of wrappers
// keeps those of live elements: a wrapper belongs to the element that handed its object out (as
// its scriptable object or from a call into one of its wrappers) and leaves the table when the
// element is removed; a removed element's object gets a wrapper of its own each time. One made
// for a value the plug-in gives page code otherwise (an argument of a callback) belongs to no
// element and stays in the table for the page's life.
void pushPluginProxy(duk_context* ctx, KlnpObject* object, ElementId owner) {
    char key[2 * sizeof(void*) + 8];
    std::snprintf(key, sizeof key, "%p", static_cast<void*>(object));
    pushStashTable(ctx, STASH_PROXIES);
    if (duk_get_prop_string(ctx, -1, key)) {
        duk_remove(ctx, -2);
        return;
    }
    duk_pop(ctx);          // [proxies]
    duk_push_object(ctx);  // target
    duk_push_pointer(ctx, retainObject(object));
    duk_put_prop_string(ctx, -2, HIDDEN_OBJECT);
    ++g.wrappers;
    duk_push_c_function(ctx, targetFinalizer, 1);
    duk_set_finalizer(ctx, -2);
    putElementId(ctx, -1, HIDDEN_OWNER, owner);
    duk_push_object(ctx);  // handler
    duk_push_c_function(ctx, trapGet, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, trapSet, 4);
    duk_put_prop_string(ctx, -2, "set");
    duk_push_c_function(ctx, trapHas, 2);
    duk_put_prop_string(ctx, -2, "has");
    duk_push_c_function(ctx, trapOwnKeys, 1);
    duk_put_prop_string(ctx, -2, "ownKeys");
    duk_push_proxy(ctx, 0);  // [proxies proxy]
    if (!owner || isAlive(owner)) {
        duk_dup(ctx, -1);
        duk_put_prop_string(ctx, -3, key);
    }
    duk_remove(ctx, -2);
}

// Takes the removed element's wrappers out of the table. Those the page still holds stay usable
// (their calls fail as the plug-in answers them); the others are collected, releasing their
// plug-in objects. A plug-in object handed out again gets a new wrapper.
void forgetWrappersOf(duk_context* ctx, ElementId element) {
    pushStashTable(ctx, STASH_PROXIES);  // [proxies]
    duk_push_array(ctx);                 // [proxies keys]
    duk_uarridx_t count = 0;
    duk_enum(ctx, -2, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx, -1, 1)) {  // [proxies keys enum key wrapper]
        if (ownerAt(ctx, -1) == element) {
            duk_dup(ctx, -2);
            duk_put_prop_index(ctx, -5, count++);
        }
        duk_pop_2(ctx);
    }
    duk_pop(ctx);
    for (duk_uarridx_t i = 0; i < count; ++i) {
        duk_get_prop_index(ctx, -1, i);
        duk_del_prop(ctx, -3);
    }
    duk_pop_2(ctx);
}

// ---- page objects held by the plug-in: every access is a protected call ----

enum class PageOp { HasMethod, HasProperty, Get, Set, Invoke, InvokeDefault, Enumerate, Release, Create };

struct PageCall {
    PageOp op;
    PageObject* object;
    const char* name;
    const KlnpVariant* args;
    uint32_t count;
    KlnpVariant* result;
    bool answer;
    char** names;
    bool array;
    PageObject* created;
};

duk_ret_t pageCallBody(duk_context* ctx, void* data) noexcept {
    PageCall* c = static_cast<PageCall*>(data);
    if (c->op == PageOp::Create) {
        if (c->array)
            duk_push_array(ctx);
        else
            duk_push_object(ctx);
        c->created = newPageObject(ctx, -1);
        return 0;
    }
    if (c->op == PageOp::Release) {
        pushStashTable(ctx, STASH_PAGE_OBJECTS);
        duk_del_prop_index(ctx, -1, c->object->key);
        return 0;
    }
    pushPageObject(ctx, c->object);
    duk_idx_t object = duk_get_top_index(ctx);
    // The plug-in names a property in UTF-8; the page by its own form of the name.
    if (c->name) pushUtf8(ctx, c->name);
    switch (c->op) {
        case PageOp::HasMethod:
            duk_get_prop(ctx, object);
            c->answer = duk_is_callable(ctx, -1);
            break;
        case PageOp::HasProperty:
            c->answer = duk_has_prop(ctx, object);
            break;
        case PageOp::Get:
            duk_get_prop(ctx, object);
            if (!readVariant(ctx, -1, c->result)) return DUK_RET_RANGE_ERROR;
            break;
        case PageOp::Set:
            pushVariant(ctx, c->args, 0);
            duk_put_prop(ctx, object);
            break;
        case PageOp::Invoke:
        case PageOp::InvokeDefault:
            if (c->op == PageOp::Invoke) {
                duk_get_prop(ctx, object);
                duk_dup(ctx, object);
            } else {
                duk_dup(ctx, object);
                duk_push_undefined(ctx);
            }
            // Calling what is no function fails the plug-in's call; the page has thrown nothing.
            if (!duk_is_callable(ctx, -2)) break;
            for (uint32_t i = 0; i < c->count; ++i) pushVariant(ctx, &c->args[i], 0);
            duk_call_method(ctx, static_cast<duk_idx_t>(c->count));
            if (!readVariant(ctx, -1, c->result)) return DUK_RET_RANGE_ERROR;
            c->answer = true;
            break;
        case PageOp::Enumerate: {
            duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
            uint32_t capacity = 0;
            while (duk_next(ctx, -1, 0)) {
                if (c->count == capacity) {
                    capacity = capacity ? capacity * 2 : 8;
                    char** grown = static_cast<char**>(std::realloc(c->names, capacity * sizeof(char*)));
                    if (!grown) return DUK_RET_RANGE_ERROR;
                    c->names = grown;
                }
                duk_size_t length = 0;
                duk_safe_to_string(ctx, -1);
                const char* name = duk_get_lstring(ctx, -1, &length);
                c->names[c->count] = mallocUtf8(name, length, nullptr);
                if (!c->names[c->count]) return DUK_RET_RANGE_ERROR;
                ++c->count;
                duk_pop(ctx);
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

bool runPageCall(PageCall& call) noexcept {
    if (!g.ctx || !onBrowserThread()) return false;
    duk_int_t rc = duk_safe_call(g.ctx, pageCallBody, &call, 0, 1);
    if (rc != DUK_EXEC_SUCCESS) {
        // A page function or getter that throws for the plug-in is an uncaught page error.
        recordFailure(duk_safe_to_stacktrace(g.ctx, -1));
    }
    duk_pop(g.ctx);
    return rc == DUK_EXEC_SUCCESS;
}

PageCall pageCall(PageOp op, KlnpObject* object) {
    PageCall call{};
    call.op = op;
    call.object = static_cast<PageObject*>(object);
    return call;
}

void pageDeallocate(KlnpObject* object) noexcept {
    PageCall call = pageCall(PageOp::Release, object);
    runPageCall(call);
    std::free(object);
}

bool pageHasMethod(KlnpObject* object, const char* name) noexcept {
    PageCall call = pageCall(PageOp::HasMethod, object);
    call.name = name;
    return runPageCall(call) && call.answer;
}

bool pageHasProperty(KlnpObject* object, const char* name) noexcept {
    PageCall call = pageCall(PageOp::HasProperty, object);
    call.name = name;
    return runPageCall(call) && call.answer;
}

bool pageGetProperty(KlnpObject* object, const char* name, KlnpVariant* result) noexcept {
    result->type = KLNP_VOID;
    PageCall call = pageCall(PageOp::Get, object);
    call.name = name;
    call.result = result;
    return runPageCall(call);
}

bool pageSetProperty(KlnpObject* object, const char* name, const KlnpVariant* value) noexcept {
    PageCall call = pageCall(PageOp::Set, object);
    call.name = name;
    call.args = value;
    return runPageCall(call);
}

bool pageInvoke(KlnpObject* object, const char* name, const KlnpVariant* args, uint32_t count,
                KlnpVariant* result) noexcept {
    result->type = KLNP_VOID;
    PageCall call = pageCall(name ? PageOp::Invoke : PageOp::InvokeDefault, object);
    call.name = name;
    call.args = args;
    call.count = count;
    call.result = result;
    return runPageCall(call) && call.answer;
}

bool pageInvokeDefault(KlnpObject* object, const KlnpVariant* args, uint32_t count,
                       KlnpVariant* result) noexcept {
    return pageInvoke(object, nullptr, args, count, result);
}

bool pageEnumerate(KlnpObject* object, char*** names, uint32_t* count) noexcept {
    PageCall call = pageCall(PageOp::Enumerate, object);
    bool ok = runPageCall(call);
    if (!ok) {
        for (uint32_t i = 0; i < call.count; ++i) std::free(call.names[i]);
        std::free(call.names);
        call.names = nullptr;
        call.count = 0;
    }
    *names = call.names;
    *count = call.count;
    return ok;
}

const KlnpClass pageObjectClass = {pageDeallocate,  pageHasMethod,   pageInvoke,      pageInvokeDefault,
                                   pageHasProperty, pageGetProperty, pageSetProperty, pageEnumerate};

KlnpObject* createPageObject(bool array) noexcept {
    PageCall call{};
    call.op = PageOp::Create;
    call.array = array;
    return runPageCall(call) ? call.created : nullptr;
}

KlnpObject* createArray() noexcept {
    return createPageObject(true);
}
KlnpObject* createObject() noexcept {
    return createPageObject(false);
}

// ---- page helpers ----

duk_ret_t pagePrint(duk_context* ctx) noexcept {
    duk_idx_t count = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < count; ++i) {
        if (i) std::fputc(' ', stdout);
        duk_safe_to_string(ctx, i);
        duk_size_t size = 0;
        const char* text = pushAsUtf8(ctx, i, &size);
        std::fwrite(text, 1, size, stdout);
        duk_pop(ctx);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

duk_ret_t runTimerBody(duk_context* ctx, void* data) noexcept {
    uint32_t id = *static_cast<uint32_t*>(data);
    pushStashTable(ctx, STASH_TIMERS);
    duk_get_prop_index(ctx, -1, id);
    duk_del_prop_index(ctx, -2, id);
    duk_call(ctx, 0);
    return 0;
}

void runTimer(uint32_t id) {
    if (!g.ctx) return;
    if (duk_safe_call(g.ctx, runTimerBody, &id, 0, 1) != DUK_EXEC_SUCCESS)
        recordFailure(duk_safe_to_stacktrace(g.ctx, -1));
    duk_pop(g.ctx);
}

bool scheduleTimer(uint32_t id, double delay) noexcept {
    try {
        if (!(delay >= 0)) delay = 0;
        g.loop.addTimer(std::chrono::milliseconds(static_cast<long long>(std::min(delay, 1e9))),
                        [id] { runTimer(id); });
        return true;
    } catch (...) {
        return false;
    }
}

// Queues the page function at index as a timer, called with no argument; its number, or 0 when
// there is no memory.
uint32_t queueTimer(duk_context* ctx, duk_idx_t callback, double delay) {
    callback = duk_normalize_index(ctx, callback);
    uint32_t id = g.nextKey++;
    pushStashTable(ctx, STASH_TIMERS);
    duk_dup(ctx, callback);
    duk_put_prop_index(ctx, -2, id);
    bool queued = scheduleTimer(id, delay);
    if (!queued) duk_del_prop_index(ctx, -1, id);
    duk_pop(ctx);
    return queued ? id : 0;
}

duk_ret_t pageSetTimeout(duk_context* ctx) noexcept {  // (callback, delay)
    duk_require_callable(ctx, 0);
    uint32_t id = queueTimer(ctx, 0, duk_get_number_default(ctx, 1, 0));
    if (!id) return DUK_RET_RANGE_ERROR;
    duk_push_uint(ctx, id);
    return 1;
}

// Takes the page's finalizer off the object and queues it; sets *lost when it cannot be queued.
// The property is overwritten, not deleted: a sealed or frozen object holds it, like its other
// properties, as one that cannot be deleted or written, which only a forced definition changes.
duk_ret_t takePageFinalizer(duk_context* ctx, void* lost) noexcept {  // (object)
    duk_get_prop_string(ctx, 0, HIDDEN_FINALIZER);
    if (!duk_is_callable(ctx, -1)) return 0;
    duk_push_string(ctx, HIDDEN_FINALIZER);
    duk_push_undefined(ctx);
    duk_def_prop(ctx, 0, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
    if (!queueTimer(ctx, -1, 0)) *static_cast<bool*>(lost) = true;
    return 0;
}

// What Duktape runs when an object whose page gave it a finalizer goes. That happens wherever
// its last reference goes, the browser's own steps included (a module restart, an element's
// destruction, the page's teardown), where no page code may run. So the page's finalizer is
// queued as a task of its own, as a browser queues finalization callbacks; by then the object
// is gone, so it gets no argument. It is taken off the object first: a finalizer that can reach
// the object keeps it alive until its task ran, and Duktape, finding the object unreachable
// again, calls this once more; it then finds nothing to queue, and the object is freed. Queued
// finalizers run only while the page runs, never once it has ended. Duktape ignores what its
// finalizer call raises, so the work runs in a call of its own that reports a lost finalizer.
duk_ret_t queuePageFinalizer(duk_context* ctx) noexcept {  // (object, heap destruction)
    if (!g.ctx) return 0;
    bool lost = false;
    duk_dup(ctx, 0);
    if (duk_safe_call(ctx, takePageFinalizer, &lost, 1, 1) != DUK_EXEC_SUCCESS) lost = true;
    duk_pop(ctx);
    if (lost) recordFailure("a page finalizer was lost");
    return 0;
}

// Duktape.fin(object, finalizer) for pages: the finalizer (any value but a function clears it)
// runs as a task of its own after the object has gone. Duktape.fin(object) gives it. A plug-in
// object takes none: its wrapper's own finalizer releases it.
duk_ret_t pageFinalizer(duk_context* ctx) noexcept {  // (object[, finalizer])
    if (!duk_is_object(ctx, 0)) return DUK_RET_TYPE_ERROR;
    if (duk_get_top(ctx) < 2) {
        duk_get_prop_string(ctx, 0, HIDDEN_FINALIZER);
        return 1;
    }
    if (pluginObjectOf(ctx, 0))
        return duk_error(ctx, DUK_ERR_TYPE_ERROR, "a plug-in object takes no finalizer");
    duk_set_top(ctx, 2);
    duk_put_prop_string(ctx, 0, HIDDEN_FINALIZER);
    duk_push_c_function(ctx, queuePageFinalizer, 2);
    duk_set_finalizer(ctx, 0);
    return 0;
}

duk_ret_t pageDone(duk_context*) noexcept {
    g.done = true;
    return 0;
}

duk_ret_t pageFail(duk_context* ctx) noexcept {
    recordFailure(duk_safe_to_string(ctx, 0));
    g.done = true;
    return 0;
}

// A record for a new element; 0 when there is no memory.
ElementId newElement() noexcept {
    try {
        ElementId id = g.nextElement++;
        g.elements.emplace(id, Element());
        return id;
    } catch (...) {
        return 0;
    }
}

// Drops the record once the element's creation failed or its destruction returned.
void forgetElement(ElementId id) noexcept {
    g.elements.erase(id);
}

duk_ret_t throwWithCode(duk_context* ctx, const char* what, int code) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s failed with error %d", what, code);
    duk_push_int(ctx, code);
    duk_put_prop_string(ctx, -2, "code");
    return duk_throw(ctx);
}

// A browser hands a bundle's plug-in only the MIME types its Info.plist registers.
bool handlesType(const char* mimeType) noexcept {
    if (g.mimeTypes.empty()) return true;
    for (const std::string& type : g.mimeTypes)
        if (type == mimeType) return true;
    return false;
}

duk_ret_t pageCreatePlugin(duk_context* ctx) noexcept {  // (mimeType) -> the element's scriptable object
    const char* mimeType = pushAsUtf8(ctx, 0);
    if (!handlesType(mimeType))
        return duk_error(ctx, DUK_ERR_TYPE_ERROR, "no plug-in for %s", duk_get_string(ctx, 0));
    ElementId id = newElement();
    if (!id) return DUK_RET_RANGE_ERROR;
    Element* element = findElement(id);
    int rc = g.plugin.newp(mimeType, &element->instance);
    if (rc != KLNPERR_NO_ERROR) {
        forgetElement(id);
        return throwWithCode(ctx, "Plug-in instance creation", rc);
    }
    element->alive = true;
    KlnpObject* root = nullptr;
    rc = g.plugin.getscriptableobject(&element->instance, &root);
    if (rc != KLNPERR_NO_ERROR || !root) {
        element->alive = false;
        g.plugin.destroy(&element->instance);
        forgetElement(id);
        return throwWithCode(ctx, "Scriptable object", rc);
    }
    pushPluginProxy(ctx, root, id);
    releaseObject(root);
    putElementId(ctx, -1, HIDDEN_ELEMENT, id);
    return 1;
}

duk_ret_t pageDestroyPlugin(duk_context* ctx) noexcept {  // (element) -> error code
    ElementId id = duk_is_object(ctx, 0) ? elementIdAt(ctx, 0, HIDDEN_ELEMENT) : 0;
    Element* element = findElement(id);
    if (!element || !element->alive) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "not a live plug-in element");
    element->alive = false;
    int rc = g.plugin.destroy(&element->instance);
    forgetElement(id);
    duk_push_int(ctx, rc);
    forgetWrappersOf(ctx, id);
    return 1;
}

bool anyElementAlive() noexcept {
    return std::any_of(g.elements.begin(), g.elements.end(), [](const auto& e) { return e.second.alive; });
}

// Runs the jobs left, then shuts the module down and initialises it again: KLNPERR_NO_ERROR, or the
// error code of the entry point that failed, named in `step`.
int restartModule(const char** step) noexcept {
    g.loop.drain();
    *step = "NP_Shutdown";
    int rc = g.shutdown();
    if (rc != KLNPERR_NO_ERROR) return rc;
    *step = "NP_Initialize";
    return g.initialize(&g.funcs);
}

// The restart asked for while plug-in code ran, now that it has returned. An element made in the
// meantime keeps the module loaded, as a browser keeps a plug-in that is in use again.
void restartDeferred() noexcept {
    g.restartPending = false;
    if (anyElementAlive()) return;
    const char* step = "";
    int rc = restartModule(&step);
    if (rc == KLNPERR_NO_ERROR) return;
    char text[64];
    std::snprintf(text, sizeof text, "%s failed with error %d", step, rc);
    recordFailure(text);
}

// The module shut down and initialised again: at once, or, asked for by page code that the
// plug-in runs, once the plug-in has returned.
duk_ret_t pageRestartPlugin(duk_context* ctx) noexcept {
    if (anyElementAlive()) return duk_error(ctx, DUK_ERR_ERROR, "plug-in elements are still alive");
    if (g.pluginDepth > 0) {
        g.restartPending = true;
        return 0;
    }
    const char* step = "";
    int rc = restartModule(&step);
    if (rc != KLNPERR_NO_ERROR) return throwWithCode(ctx, step, rc);
    return 0;
}

// softToken(word...): runs a control command of the software token beside the plug-in (see
// klsoft_control.h) and gives its output; a failed command throws its message.
duk_ret_t pageSoftToken(duk_context* ctx) noexcept {
    enum { MaxWords = 64 };
    const char* words[MaxWords];
    duk_idx_t count = duk_get_top(ctx);
    if (count == 0 || count > MaxWords)
        return duk_error(ctx, DUK_ERR_RANGE_ERROR, "softToken: 1 to 64 words");
    duk_require_stack(ctx, count + 4);  // the words in UTF-8, the output and its error
    for (duk_idx_t i = 0; i < count; ++i) {
        duk_safe_to_string(ctx, i);
        words[i] = pushAsUtf8(ctx, i);
    }
    char* output = nullptr;
    int status = runTokenControl(static_cast<int>(count), words, &output);
    pushUtf8(ctx, output);
    std::free(output);
    if (status != 0) {
        duk_push_error_object(ctx, DUK_ERR_ERROR, "softToken %s: %s", duk_get_string(ctx, 0),
                              duk_get_string(ctx, -1));
        return duk_throw(ctx);
    }
    return 1;
}

// A text the plug-in gives about itself, or null when it gives none.
void pushPluginValue(duk_context* ctx, KlnpPluginVariable variable, const char* mimeType) {
    char* value = nullptr;
    if (!g.plugin.getvalue || g.plugin.getvalue(variable, mimeType, &value) != KLNPERR_NO_ERROR || !value) {
        duk_push_null(ctx);
        return;
    }
    pushUtf8(ctx, value);
    memFree(value);
}

const char* registeredType(std::size_t index) noexcept {
    return index < g.mimeTypes.size() ? g.mimeTypes[index].c_str() : nullptr;
}

// pluginInfo(mimeType): what the image answers through its entry points (name, the type's
// description, its MIME description) and the MIME types read from the bundle.
duk_ret_t pagePluginInfo(duk_context* ctx) noexcept {
    if (!duk_is_string(ctx, 0)) {
        duk_push_string(ctx, "");
        duk_replace(ctx, 0);
    }
    const char* mimeType = pushAsUtf8(ctx, 0);
    duk_push_object(ctx);
    pushPluginValue(ctx, KLNP_PV_NAME, mimeType);
    duk_put_prop_string(ctx, -2, "name");
    pushPluginValue(ctx, KLNP_PV_DESCRIPTION, mimeType);
    duk_put_prop_string(ctx, -2, "description");
    pushPluginValue(ctx, KLNP_PV_MIME_DESCRIPTION, mimeType);
    duk_put_prop_string(ctx, -2, "mimeDescription");
    duk_push_array(ctx);
    for (std::size_t i = 0; const char* type = registeredType(i); ++i) {
        pushUtf8(ctx, type);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    duk_put_prop_string(ctx, -2, "mimeTypes");
    return 1;
}

// A work folder access done outside Duktape: the bytes read (malloc'd), or the reason it failed
// (malloc'd); the caller frees whichever is set.
struct WorkFileResult {
    char* bytes = nullptr;
    std::size_t size = 0;
    char* error = nullptr;
};

char* copyText(const std::string& text) noexcept {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

WorkFileResult accessWorkFile(const char* name, const char* bytes, std::size_t size, bool writing) noexcept {
    WorkFileResult result;
    try {
        if (writing) {
            g.workFolder.write(name, std::string(bytes, size));
        } else {
            std::string read = g.workFolder.read(name);
            result.bytes = static_cast<char*>(std::malloc(read.size() + 1));
            if (!result.bytes) throw std::bad_alloc();
            std::memcpy(result.bytes, read.data(), read.size());
            result.size = read.size();
        }
    } catch (const std::exception& e) {
        result.error = copyText(e.what());
    }
    return result;
}

duk_ret_t finishWorkFileAccess(duk_context* ctx, WorkFileResult result, const char* helper) noexcept {
    if (result.error) {
        duk_push_error_object(ctx, DUK_ERR_ERROR, "%s: %s", helper, result.error);
        std::free(result.error);
        return duk_throw(ctx);
    }
    if (!result.bytes) return 0;
    pushUtf8(ctx, result.bytes, result.size);
    std::free(result.bytes);
    return 1;
}

// readWorkFile(name): the text of a file in the work folder.
duk_ret_t pageReadWorkFile(duk_context* ctx) noexcept {
    const char* name = pushAsUtf8(ctx, 0);
    return finishWorkFileAccess(ctx, accessWorkFile(name, nullptr, 0, false), "readWorkFile");
}

// writeWorkFile(name, text): replaces a file of the work folder with the text.
duk_ret_t pageWriteWorkFile(duk_context* ctx) noexcept {
    const char* name = pushAsUtf8(ctx, 0);
    duk_size_t size = 0;
    const char* text = pushAsUtf8(ctx, 1, &size);
    return finishWorkFileAccess(ctx, accessWorkFile(name, text, size, true), "writeWorkFile");
}

// The "VmRSS" line of /proc/self/status in kB; -1 when it cannot be read.
long residentKilobytes() noexcept {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kilobytes = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
    std::fclose(status);
    return kilobytes;
}

// processMemory(): the browser process's resident memory in kB.
duk_ret_t pageProcessMemory(duk_context* ctx) noexcept {
    duk_push_number(ctx, static_cast<double>(residentKilobytes()));
    return 1;
}

// heapInUse(): the bytes the process's allocator has handed out and not taken back (all its
// arenas and mapped blocks). Exact where resident memory moves in whole pages, so a few bytes
// kept per step show; under valgrind or AddressSanitizer, whose allocators replace it, it means
// nothing.
duk_ret_t pageHeapInUse(duk_context* ctx) noexcept {
    struct mallinfo2 heap = mallinfo2();
    duk_push_number(ctx, static_cast<double>(heap.uordblks + heap.hblkhd));
    return 1;
}

// pluginWrappers(): how many wrappers of plug-in objects exist, in the table or held by the page.
duk_ret_t pagePluginWrappers(duk_context* ctx) noexcept {
    duk_push_uint(ctx, g.wrappers);
    return 1;
}

void defineGlobal(duk_context* ctx, const char* name, duk_c_function f, duk_idx_t nargs) {
    duk_push_c_function(ctx, f, nargs);
    duk_put_global_string(ctx, name);
}

duk_ret_t setUpPage(duk_context* ctx, void*) noexcept {
    duk_push_global_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, STASH_PAGE_OBJECTS);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, STASH_TIMERS);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, STASH_PROXIES);
    duk_pop(ctx);
    defineGlobal(ctx, "print", pagePrint, DUK_VARARGS);
    defineGlobal(ctx, "setTimeout", pageSetTimeout, 2);
    defineGlobal(ctx, "done", pageDone, 0);
    defineGlobal(ctx, "fail", pageFail, 1);
    defineGlobal(ctx, "createPlugin", pageCreatePlugin, 1);
    defineGlobal(ctx, "destroyPlugin", pageDestroyPlugin, 1);
    defineGlobal(ctx, "restartPlugin", pageRestartPlugin, 0);
    defineGlobal(ctx, "softToken", pageSoftToken, DUK_VARARGS);
    defineGlobal(ctx, "pluginInfo", pagePluginInfo, 1);
    defineGlobal(ctx, "processMemory", pageProcessMemory, 0);
    defineGlobal(ctx, "heapInUse", pageHeapInUse, 0);
    defineGlobal(ctx, "pluginWrappers", pagePluginWrappers, 0);
    if (g.workFolder.isOpen()) {
        defineGlobal(ctx, "readWorkFile", pageReadWorkFile, 1);
        defineGlobal(ctx, "writeWorkFile", pageWriteWorkFile, 2);
    }
    duk_get_global_string(ctx, "Duktape");
    duk_push_c_function(ctx, pageFinalizer, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "fin");
    duk_pop(ctx);
    return 0;
}

// ---- loading ----

void loadPlugin(std::string image) {
    g.image = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g.image) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    auto getEntryPoints = reinterpret_cast<KlnpGetEntryPointsFunc>(dlsym(g.image, "NP_GetEntryPoints"));
    g.initialize = reinterpret_cast<KlnpInitializeFunc>(dlsym(g.image, "NP_Initialize"));
    g.shutdown = reinterpret_cast<KlnpShutdownFunc>(dlsym(g.image, "NP_Shutdown"));
    if (!getEntryPoints || !g.initialize || !g.shutdown)
        throw std::runtime_error("the plug-in lacks its entry points: " + image);
    if (getEntryPoints(&g.plugin) != KLNPERR_NO_ERROR) throw std::runtime_error("NP_GetEntryPoints failed");
    g.funcs = KlnpBrowserFuncs{sizeof(KlnpBrowserFuncs),
                               memAlloc,
                               memFree,
                               retainObject,
                               releaseObject,
                               releaseVariantValue,
                               setException,
                               asyncCall,
                               createArray,
                               createObject,
                               objectKind};
    if (g.initialize(&g.funcs) != KLNPERR_NO_ERROR) throw std::runtime_error("NP_Initialize failed");
}

bool runScript(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        recordFailure(("cannot read " + file).c_str());
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string source = text.str();
    duk_push_string(g.ctx, file.c_str());
    bool ok = duk_pcompile_lstring_filename(g.ctx, 0, source.data(), source.size()) == 0 &&
              duk_pcall(g.ctx, 0) == DUK_EXEC_SUCCESS;
    if (!ok) recordFailure(duk_safe_to_stacktrace(g.ctx, -1));
    duk_pop(g.ctx);
    return ok;
}

// Destroys the elements, the page and the module, in that order, running the jobs each leaves.
void tearDown() {
    while (!g.elements.empty()) {
        auto first = g.elements.begin();
        ElementId id = first->first;
        if (first->second.alive) {
            first->second.alive = false;
            g.plugin.destroy(&first->second.instance);
        }
        forgetElement(id);
    }
    g.loop.drain();
    duk_context* ctx = g.ctx;
    g.ctx = nullptr;  // page objects still held by the plug-in are now only freed
    duk_destroy_heap(ctx);
    g.loop.drain();
    g.shutdown();
    g.loop.drain();
    dlclose(g.image);
    g.image = nullptr;
    unloadTokenModule();
}

// Folders that belong to this run alone, removed however it ends.
struct RunFolders {
    std::string plugin;
    std::string tokenState;
    void remove() noexcept {
        removeFolder(plugin);
        removeFolder(tokenState);
    }
};

// Ends the run once its deadline passes, wherever the browser thread is: in the page, in a call
// into the plug-in, or in the destruction of the elements and the module (a plug-in task that
// never ends keeps the element's destruction waiting). The plug-in may be stuck, so the process
// leaves without tearing it down.
class Watchdog {
public:
    Watchdog(EventLoop::Clock::time_point deadline, RunFolders& folders)
        : m_folders(folders)
        , m_thread([this, deadline] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_ended.wait_until(lock, deadline, [this] { return m_stopped; })) expire();
        }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_ended.notify_all();
        m_thread.join();
    }
    // The page has ended; what follows is its teardown.
    void tearingDown() { m_tearingDown = true; }

    [[noreturn]] void expire() noexcept {
        static std::once_flag once;
        std::call_once(once, [this] {
            std::fflush(stdout);
            std::fprintf(stderr, "page failed: %s\n",
                         m_tearingDown ? "the deadline passed while the page was torn down"
                                       : "the deadline passed before the page called done()");
            std::fflush(stderr);
            m_folders.remove();
            std::_Exit(TimedOut);
        });
        std::_Exit(TimedOut);  // not reached
    }

private:
    RunFolders& m_folders;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_stopped = false;
    std::atomic<bool> m_tearingDown{false};
    std::thread m_thread;
};

// Points the software token at its state folder for this run.
void setTokenState(const Options& options, RunFolders& folders) {
    std::string state = options.tokenState;
    if (options.privateTokenState) {
        folders.tokenState = makeTemporaryFolder("klbrowser-token");
        state = folders.tokenState;
    } else if (!state.empty()) {
        makeFolder(state);
    }
    if (!state.empty() && setenv("KLSOFT_STATE", state.c_str(), 1) != 0)
        throw std::runtime_error("cannot set the token state folder");
}

}  // namespace

Outcome run(const Options& options) {
    g.thread = std::this_thread::get_id();
    auto deadline = EventLoop::Clock::now() + options.deadline;
    RunFolders folders;
    try {
        setTokenState(options, folders);
        if (!options.workFolder.empty()) g.workFolder = WorkFolder(options.workFolder);
        PluginLocation location = findPlugin(options.plugin);
        std::string image = location.image;
        if (options.privateFolder) {
            folders.plugin = makeTemporaryFolder("klbrowser");
            image = copyPluginFolder(image, folders.plugin);
        } else if (!options.pluginFolder.empty()) {
            image = copyPluginFolder(image, options.pluginFolder);
        }
        g.mimeTypes = location.mimeTypes;
        setTokenModuleFolder(std::filesystem::path(image).parent_path().string());
        loadPlugin(image);
    } catch (const std::exception& e) {
        std::cerr << "browser: " << e.what() << std::endl;
        folders.remove();
        return LoadFailed;
    }
    Watchdog watchdog(deadline, folders);
    g.ctx = duk_create_heap_default();
    if (!g.ctx || duk_safe_call(g.ctx, setUpPage, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        std::cerr << "browser: cannot set up the page" << std::endl;
        folders.remove();
        return LoadFailed;
    }
    duk_pop(g.ctx);
    for (const std::string& page : options.pages) {
        if (!runScript(page)) break;
    }
    while (!g.done && g.failures.empty()) {
        if (!g.loop.runOne(deadline)) watchdog.expire();
    }
    watchdog.tearingDown();
    tearDown();
    folders.remove();
    if (!g.failures.empty()) {
        std::cerr << "page failed" << std::endl;
        return Failed;
    }
    std::cout << "page passed" << std::endl;
    return Passed;
}

}  // namespace Browser
