// A toy plug-in for the framework layer's tests: a plug-in object with one worker thread, a
// scripting object whose members cover the argument forms, and a codes object.
#pragma once

#include "fb/FB.h"

namespace Toy {

// Process-wide counts, readable by the tests and by pages.
struct Counters {
    static int globalInitialize;
    static int globalDeinitialize;
    static int pluginsAlive;
};

class ToyPlugin : public FB::PluginCore {
public:
    // refusePath: setFSPath fails, as a plug-in whose process-wide set-up fails does.
    explicit ToyPlugin(bool refusePath = false);
    ~ToyPlugin() override;

    // Queues a task on the worker; tasks run one at a time in order.
    void schedule(const boost::function<void()>& task);
    // Waits until no task is queued or running.
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    void setFSPath(const std::string& path) override;

private:
    bool m_refusePath;
    FB::WorkerQueue m_worker;
};

// An object of named read-only codes whose assignments are ignored (dynamic attributes off).
class ToyCodes : public FB::JSAPIAuto {
public:
    ToyCodes();
};

class ToyApi : public FB::JSAPIAuto {
public:
    ToyApi(const boost::shared_ptr<ToyPlugin>& plugin, const FB::BrowserHostPtr& host);

    typedef boost::optional<FB::JSObjectPtr> Callback;

    std::string version() const { return "1.2.3"; }
    FB::variant echo(const FB::variant& value);
    std::string concat(const std::string& text, unsigned long count,
                       const boost::optional<std::string>& suffix);
    FB::VariantList keys(const FB::VariantMap& options);
    double sum(const std::vector<double>& values);
    bool toBool(const FB::variant& value);
    unsigned long toULong(const FB::variant& value);
    std::string fail(const std::string& text);
    // Synchronous without both callbacks; otherwise queued, the result going to resultCallback.
    std::string later(const std::string& text, Callback resultCallback, Callback errorCallback);
    // Sums a page array on the worker thread (its reads are carried to the browser thread).
    double sumLater(const FB::variant& items, const FB::VariantMap& options, Callback resultCallback,
                    Callback errorCallback);
    // Sleeps on the worker, then calls back with the text.
    std::string wait(unsigned long milliseconds, const std::string& text, Callback resultCallback,
                     Callback errorCallback);
    FB::VariantList seven(unsigned long id, const std::string& text, const FB::variant& any,
                          const FB::VariantMap& options, const boost::optional<std::string>& extra,
                          Callback resultCallback, Callback errorCallback);
    FB::VariantMap counters();
    // Appends the text to the file "notes" beside the plug-in image; the file's whole text.
    std::string note(const std::string& text);
    // The bytes of a text as the plug-in got them, in hexadecimal; and a text of such bytes.
    std::string bytesOf(const std::string& text);
    std::string textOf(const std::string& hex);
    FB::JSAPIWeakPtr codes() { return m_codes; }
    // A new scripting object handed to the page as a shared reference.
    FB::JSAPIPtr makeChild();

private:
    boost::shared_ptr<ToyPlugin> lockPlugin();
    // Queues work whose result (or error code and text) goes to the page functions.
    template <class F>
    void queue(F work, const FB::JSObjectPtr& resultCallback, const FB::JSObjectPtr& errorCallback);

    boost::weak_ptr<ToyPlugin> m_plugin;
    FB::BrowserHostPtr m_host;
    boost::shared_ptr<ToyCodes> m_codes;
};

class ToyFactory : public FB::FactoryBase {
public:
    // "application/x-toy-badalloc" fails with std::bad_alloc, "application/x-toy-fail" with a
    // runtime error; "application/x-toy-nopath" gives a ToyPlugin whose setFSPath fails; any
    // other type gives a ToyPlugin.
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;
};

}  // namespace Toy
