/*
 * Implements the toy plug-in that the framework tests load. The factory makes one ToyPlugin per
 * instance, or fails on purpose for certain MIME types, and the plug-in's createJSAPI gives the
 * page a ToyApi that keeps only a weak reference back to it. ToyApi's callback methods push work
 * through the plug-in's single worker queue and report results or errors to page functions.
 * Process-wide Counters are raised by the factory's global hooks and by plug-in construction and
 * destruction, and pages read them back through counters. getFactoryInstance hands out one factory
 * for the whole process.
 */
#include "toy_plugin.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace Toy {

// Zero at load; ToyApi::counters reports them so a test can see how often the global hooks ran and
// how many plug-ins exist.
int Counters::globalInitialize = 0;
int Counters::globalDeinitialize = 0;
int Counters::pluginsAlive = 0;

// Counted here and uncounted in the destructor, so pluginsAlive is the number of ToyPlugin objects
// not yet destroyed.
ToyPlugin::ToyPlugin(bool refusePath)
    : m_refusePath(refusePath) {
    ++Counters::pluginsAlive;
}

// The base call comes first, so the path is stored even by a plug-in that then refuses its set-up.
void ToyPlugin::setFSPath(const std::string& path) {
    FB::PluginCore::setFSPath(path);
    if (m_refusePath) throw std::runtime_error("toy set-up refused");
}

ToyPlugin::~ToyPlugin() {
    // The scripting object is dropped and retained page objects freed before the worker queue
    // member is destroyed, which happens after this body; tasks still queued run after that.
    m_api.reset();
    if (m_host) m_host->freeRetainedObjects();
    // The worker queue's destructor runs what is still queued and joins the worker.
    --Counters::pluginsAlive;
}

// Tasks go to this plug-in's one worker and run in the order scheduled.
void ToyPlugin::schedule(const boost::function<void()>& task) {
    m_worker.schedule(task);
}

// Blocks until the worker is idle, including a task already running.
void ToyPlugin::shutdown() {
    m_worker.waitIdle();
}

FB::JSAPIPtr ToyPlugin::createJSAPI() {
    // shared_from_this gives a PluginCore pointer; ptr_cast turns it into a ToyPlugin one so
    // ToyApi can reach schedule and getFSPath.
    return boost::make_shared<ToyApi>(FB::ptr_cast<ToyPlugin>(shared_from_this()), m_host);
}

ToyCodes::ToyCodes() {
    // With dynamic attributes off, a page cannot add new names to this object.
    setDynamicAttributes(false);
    registerAttribute("ONE", 1, true);
    registerAttribute("TWO", 2, true);
}

ToyApi::ToyApi(const boost::shared_ptr<ToyPlugin>& plugin, const FB::BrowserHostPtr& host)
    : m_plugin(plugin)
    , m_host(host)
    , m_codes(boost::make_shared<ToyCodes>()) {
    registerProperty("version",
                     FB::make_property(this, &ToyApi::version, FB::detail::properties::dummySetter()));
    registerProperty("codes", FB::make_property(this, &ToyApi::codes, FB::detail::properties::dummySetter()));
    // 4000000000 exceeds the 32-bit signed range, so this property exercises the unsigned 64-bit
    // kind on its way to the page.
    registerProperty(
        "big", [] { return FB::variant(4000000000ul); }, FB::SetPropFunctor());
    registerAttribute("LIMIT", 7, true);
    // 32ul is stored as unsigned long, unlike LIMIT's int, so the two constants reach the page as
    // different number kinds.
    registerAttribute("MASK", 32ul, true);
    registerMethod("echo", FB::make_method(this, &ToyApi::echo));
    registerMethod("concat", FB::make_method(this, &ToyApi::concat));
    registerMethod("keys", FB::make_method(this, &ToyApi::keys));
    registerMethod("sum", FB::make_method(this, &ToyApi::sum));
    registerMethod("toBool", FB::make_method(this, &ToyApi::toBool));
    registerMethod("toULong", FB::make_method(this, &ToyApi::toULong));
    registerMethod("fail", FB::make_method(this, &ToyApi::fail));
    registerMethod("later", FB::make_method(this, &ToyApi::later));
    registerMethod("sumLater", FB::make_method(this, &ToyApi::sumLater));
    registerMethod("wait", FB::make_method(this, &ToyApi::wait));
    registerMethod("seven", FB::make_method(this, &ToyApi::seven));
    registerMethod("counters", FB::make_method(this, &ToyApi::counters));
    registerMethod("note", FB::make_method(this, &ToyApi::note));
    registerMethod("makeChild", FB::make_method(this, &ToyApi::makeChild));
    registerMethod("bytesOf", FB::make_method(this, &ToyApi::bytesOf));
    registerMethod("textOf", FB::make_method(this, &ToyApi::textOf));
    // Names beyond ASCII, one with a character beyond U+FFFF.
    registerMethod("эхо_🔁", FB::make_method(this, &ToyApi::echo));
    // A read-only attribute whose name is outside ASCII.
    registerAttribute("ключ_🔑", 7, true);
}

FB::variant ToyApi::echo(const FB::variant& value) {
    return value;
}

std::string ToyApi::concat(const std::string& text, unsigned long count,
                           const boost::optional<std::string>& suffix) {
    // An omitted suffix adds nothing: concat("a", 3, none) gives "a3".
    return text + std::to_string(count) + suffix.value_or("");
}

FB::VariantList ToyApi::keys(const FB::VariantMap& options) {
    FB::VariantList names;
    // The map is ordered by key, so {b:1, a:2} gives ["a", "b"].
    for (const auto& option : options) names.emplace_back(option.first);
    return names;
}

double ToyApi::sum(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0);
}

bool ToyApi::toBool(const FB::variant& value) {
    // Follows the variant's conversion rules, for instance "Yes" gives true and "on" or 0.5 gives
    // false.
    return value.convert_cast<bool>();
}

unsigned long ToyApi::toULong(const FB::variant& value) {
    // Text such as "4x" gives 4; "-1" or null throws bad_variant_cast back to the caller.
    return value.convert_cast<unsigned long>();
}

std::string ToyApi::fail(const std::string& text) {
    // Always throws, so no string is ever returned.
    throw FB::script_error(text);
}

boost::shared_ptr<ToyPlugin> ToyApi::lockPlugin() {
    boost::shared_ptr<ToyPlugin> plugin = m_plugin.lock();
    // Once the plug-in is destroyed the weak pointer is empty, and every method that needs the
    // plug-in throws this script error instead.
    if (!plugin) throw FB::script_error("The plugin is invalid");
    return plugin;
}

template <class F>
void ToyApi::queue(F work, const FB::JSObjectPtr& resultCallback, const FB::JSObjectPtr& errorCallback) {
    // The plug-in is locked only while scheduling; the task captures the work and both callbacks
    // by value and does not hold the plug-in.
    lockPlugin()->schedule([work, resultCallback, errorCallback] {
        try {
            // work runs on the worker thread; its single result is passed to resultCallback as a
            // one-element argument list.
            resultCallback->InvokeAsync("", FB::VariantList{work()});
        } catch (const FB::bad_variant_cast& e) {
            // Conversion failures are caught ahead of the general handler so they are reported
            // with code 2; other standard exceptions get code 1, and each passes its what() text.
            if (errorCallback) errorCallback->InvokeAsync("", FB::VariantList{2, e.what()});
        } catch (const std::exception& e) {
            try {
                // A failure while reporting the error is swallowed, so nothing escapes the worker
                // task from this handler.
                if (errorCallback) errorCallback->InvokeAsync("", FB::VariantList{1, e.what()});
            } catch (...) {}
        }
    });
}

std::string ToyApi::later(const std::string& text, Callback resultCallback, Callback errorCallback) {
    // Both callbacks are needed to queue; with either missing the text comes back at once,
    // otherwise "" returns now and the text arrives through resultCallback.
    if (!resultCallback || !errorCallback) return text;
    queue([text] { return FB::variant(text); }, *resultCallback, *errorCallback);
    return std::string();
}

double ToyApi::sumLater(const FB::variant& items, const FB::VariantMap& options, Callback resultCallback,
                        Callback errorCallback) {
    double offset = 0;
    auto found = options.find("offset");
    // The optional offset goes through conversion, so "1.5" as text adds 1.5.
    if (found != options.end()) offset = found->second.convert_cast<double>();
    // Synchronous path: items [1, 2] with offset 0.5 gives 3.5.
    if (!resultCallback || !errorCallback) return sum(items.convert_cast<std::vector<double>>()) + offset;
    queue(
        [items, offset] {
            // The array is converted on the worker, so a bad element throws there and reaches
            // errorCallback with code 2; accumulation starts from the offset, [1, 2] with 10
            // giving 13.
            std::vector<double> values = items.convert_cast<std::vector<double>>();
            return FB::variant(std::accumulate(values.begin(), values.end(), offset));
        },
        *resultCallback, *errorCallback);
    // 0 goes back right away; the sum arrives later through resultCallback.
    return 0;
}

std::string ToyApi::wait(unsigned long milliseconds, const std::string& text, Callback resultCallback,
                         Callback errorCallback) {
    if (!resultCallback || !errorCallback) return text;
    queue(
        [milliseconds, text] {
            // The sleep holds up every task queued after it on this plug-in, since the worker runs
            // one task at a time.
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return FB::variant(text);
        },
        *resultCallback, *errorCallback);
    return std::string();
}

FB::VariantList ToyApi::seven(unsigned long id, const std::string& text, const FB::variant& any,
                              const FB::VariantMap& options, const boost::optional<std::string>& extra,
                              Callback resultCallback, Callback errorCallback) {
    // Echoes each argument back, with the callbacks reduced to whether they were passed.
    return FB::VariantList{id, text, any, options, extra, bool(resultCallback), bool(errorCallback)};
}

FB::VariantMap ToyApi::counters() {
    // The three counts need no plug-in, but path does, so the whole call throws script_error once
    // the plug-in is gone.
    return FB::VariantMap{{"globalInitialize", Counters::globalInitialize},
                          {"globalDeinitialize", Counters::globalDeinitialize},
                          {"pluginsAlive", Counters::pluginsAlive},
                          {"path", lockPlugin()->getFSPath()}};
}

std::string ToyApi::note(const std::string& text) {
    std::string path = lockPlugin()->getFSPath();
    // rfind + 1 keeps the folder with its slash, "/p/npToy" giving "/p/notes"; with no slash, npos
    // + 1 wraps to 0 and the name is just "notes".
    path = path.substr(0, path.rfind('/') + 1) + "notes";
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read back.
    std::ofstream(path, std::ios::app) << text;
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ToyApi::bytesOf(const std::string& text) {
    std::string hex;
    char pair[3];
    for (unsigned char c : text) {
        // Two lowercase hex digits plus the terminator fill pair exactly; reading bytes as
        // unsigned char keeps 0xc3 from sign-extending, so UTF-8 "é" gives "c3a9".
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

std::string ToyApi::textOf(const std::string& hex) {
    std::string text;
    // Takes whole pairs only, so a trailing odd digit is dropped: "414" gives "A"; a pair that is
    // not hex makes stoi throw std::invalid_argument.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

FB::JSAPIPtr ToyApi::makeChild() {
    // A fresh ToyCodes each call, separate from the one held in m_codes.
    return boost::make_shared<ToyCodes>();
}

FB::PluginCorePtr ToyFactory::createPlugin(const std::string& mimetype) {
    if (mimetype == "application/x-toy-badalloc") throw std::bad_alloc();
    if (mimetype == "application/x-toy-fail") throw std::runtime_error("toy plug-in refused");
    // Only the exact type "application/x-toy-nopath" sets refusePath.
    return boost::make_shared<ToyPlugin>(mimetype == "application/x-toy-nopath");
}

void ToyFactory::globalPluginInitialize() {
    ++Counters::globalInitialize;
}

void ToyFactory::globalPluginDeinitialize() {
    ++Counters::globalDeinitialize;
}

}  // namespace Toy

namespace FB {
FactoryBasePtr getFactoryInstance() {
    // A function-local static is built once, on the first call, and the same pointer is returned
    // afterwards.
    static FactoryBasePtr factory = boost::make_shared<Toy::ToyFactory>();
    return factory;
}
}  // namespace FB
