#include "toy_plugin.h"

#include <chrono>
#include <new>
#include <numeric>
#include <stdexcept>

namespace Toy {

int Counters::globalInitialize = 0;
int Counters::globalDeinitialize = 0;
int Counters::pluginsAlive = 0;

ToyPlugin::ToyPlugin(bool refusePath)
    : m_refusePath(refusePath)
    , m_worker([this] { work(); }) {
    ++Counters::pluginsAlive;
}

void ToyPlugin::setFSPath(const std::string& path) {
    FB::PluginCore::setFSPath(path);
    if (m_refusePath) throw std::runtime_error("toy set-up refused");
}

ToyPlugin::~ToyPlugin() {
    m_api.reset();
    if (m_host) m_host->freeRetainedObjects();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_tasks.empty() && !m_running; });
        m_stopping = true;
        m_changed.notify_all();
    }
    m_worker.join();
    --Counters::pluginsAlive;
}

void ToyPlugin::schedule(const boost::function<void()>& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(task);
    m_changed.notify_all();
}

void ToyPlugin::shutdown() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_tasks.empty() && !m_running; });
}

void ToyPlugin::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty()) return;
        boost::function<void()> task;
        task.swap(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.unlock();
        task();  // tasks catch their own exceptions
        task.clear();
        lock.lock();
        m_running = false;
        m_changed.notify_all();
    }
}

FB::JSAPIPtr ToyPlugin::createJSAPI() {
    return boost::make_shared<ToyApi>(FB::ptr_cast<ToyPlugin>(shared_from_this()), m_host);
}

ToyCodes::ToyCodes() {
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
    registerProperty(
        "big", [] { return FB::variant(4000000000ul); }, FB::SetPropFunctor());
    registerAttribute("LIMIT", 7, true);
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
    registerMethod("makeChild", FB::make_method(this, &ToyApi::makeChild));
}

FB::variant ToyApi::echo(const FB::variant& value) {
    return value;
}

std::string ToyApi::concat(const std::string& text, unsigned long count,
                           const boost::optional<std::string>& suffix) {
    return text + std::to_string(count) + suffix.value_or("");
}

FB::VariantList ToyApi::keys(const FB::VariantMap& options) {
    FB::VariantList names;
    for (const auto& option : options) names.emplace_back(option.first);
    return names;
}

double ToyApi::sum(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0);
}

bool ToyApi::toBool(const FB::variant& value) {
    return value.convert_cast<bool>();
}

unsigned long ToyApi::toULong(const FB::variant& value) {
    return value.convert_cast<unsigned long>();
}

std::string ToyApi::fail(const std::string& text) {
    throw FB::script_error(text);
}

boost::shared_ptr<ToyPlugin> ToyApi::lockPlugin() {
    boost::shared_ptr<ToyPlugin> plugin = m_plugin.lock();
    if (!plugin) throw FB::script_error("The plugin is invalid");
    return plugin;
}

template <class F>
void ToyApi::queue(F work, const FB::JSObjectPtr& resultCallback, const FB::JSObjectPtr& errorCallback) {
    lockPlugin()->schedule([work, resultCallback, errorCallback] {
        try {
            resultCallback->InvokeAsync("", FB::VariantList{work()});
        } catch (const FB::bad_variant_cast& e) {
            if (errorCallback) errorCallback->InvokeAsync("", FB::VariantList{2, e.what()});
        } catch (const std::exception& e) {
            try {
                if (errorCallback) errorCallback->InvokeAsync("", FB::VariantList{1, e.what()});
            } catch (...) {}
        }
    });
}

std::string ToyApi::later(const std::string& text, Callback resultCallback, Callback errorCallback) {
    if (!resultCallback || !errorCallback) return text;
    queue([text] { return FB::variant(text); }, *resultCallback, *errorCallback);
    return std::string();
}

double ToyApi::sumLater(const FB::variant& items, const FB::VariantMap& options, Callback resultCallback,
                        Callback errorCallback) {
    double offset = 0;
    auto found = options.find("offset");
    if (found != options.end()) offset = found->second.convert_cast<double>();
    if (!resultCallback || !errorCallback) return sum(items.convert_cast<std::vector<double>>()) + offset;
    queue(
        [items, offset] {
            std::vector<double> values = items.convert_cast<std::vector<double>>();
            return FB::variant(std::accumulate(values.begin(), values.end(), offset));
        },
        *resultCallback, *errorCallback);
    return 0;
}

std::string ToyApi::wait(unsigned long milliseconds, const std::string& text, Callback resultCallback,
                         Callback errorCallback) {
    if (!resultCallback || !errorCallback) return text;
    queue(
        [milliseconds, text] {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return FB::variant(text);
        },
        *resultCallback, *errorCallback);
    return std::string();
}

FB::VariantList ToyApi::seven(unsigned long id, const std::string& text, const FB::variant& any,
                              const FB::VariantMap& options, const boost::optional<std::string>& extra,
                              Callback resultCallback, Callback errorCallback) {
    return FB::VariantList{id, text, any, options, extra, bool(resultCallback), bool(errorCallback)};
}

FB::VariantMap ToyApi::counters() {
    return FB::VariantMap{{"globalInitialize", Counters::globalInitialize},
                          {"globalDeinitialize", Counters::globalDeinitialize},
                          {"pluginsAlive", Counters::pluginsAlive},
                          {"path", lockPlugin()->getFSPath()}};
}

FB::JSAPIPtr ToyApi::makeChild() {
    return boost::make_shared<ToyCodes>();
}

FB::PluginCorePtr ToyFactory::createPlugin(const std::string& mimetype) {
    if (mimetype == "application/x-toy-badalloc") throw std::bad_alloc();
    if (mimetype == "application/x-toy-fail") throw std::runtime_error("toy plug-in refused");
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
    static FactoryBasePtr factory = boost::make_shared<Toy::ToyFactory>();
    return factory;
}
}  // namespace FB
