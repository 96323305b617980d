// Browser hosts and threads: page callbacks after the call and in order, nothing after host
// shutdown, cross-thread page reads and their failure after shutdown, the instance life cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "fb/harness.h"
#include "toy_plugin.h"

namespace {

using FB::variant;
using FB::VariantList;
using FB::Harness::PageObject;

// Builds a toy plug-in instance on a fresh harness host and keeps its root scripting object.
// Members are destroyed in reverse order: api first, then instance, then host.
class ToyInstance : public ::testing::Test {
protected:
    void SetUp() override {
        instance = std::make_unique<FB::PluginInstance>(FB::getFactoryInstance(), "application/x-toy", host,
                                                        "/plugins/npToy");
        api = instance->plugin()->getRootJSAPI();
    }

    // runUntil pumps the host's browser-thread queue on the test thread until the page function
    // has seen count calls. Its bool result is what the tests assert on.
    bool callsReach(const boost::shared_ptr<PageObject>& f, std::size_t count) {
        return host->runUntil([&] { return f->calls().size() >= count; });
    }

    // Initialised in-class so that SetUp can hand it to the instance. The shutdown test replaces
    // it after each pass.
    FB::Harness::HostPtr host = boost::make_shared<FB::Harness::Host>();
    std::unique_ptr<FB::PluginInstance> instance;
    FB::JSAPIPtr api;
};

TEST_F(ToyInstance, RootObjectIsMadeOnceAndGetsThePath) {
    // The second getRootJSAPI returns the very pointer saved in SetUp, so the root object is made
    // only once.
    EXPECT_EQ(instance->plugin()->getRootJSAPI(), api);
    EXPECT_EQ(instance->plugin()->getFSPath(), "/plugins/npToy");
    EXPECT_EQ(instance->plugin()->getHost(), host);
}

TEST_F(ToyInstance, CallbacksRunOnTheBrowserThreadAfterTheCallInOrder) {
    auto result = PageObject::function(host);
    auto error = PageObject::function(host);
    for (const char* text : {"a", "b", "c"})
        EXPECT_EQ(api->Invoke("later", {text, result, error}).cast<std::string>(), "");
    // A synchronous call does not wait for the queued ones.
    EXPECT_EQ(api->Invoke("later", {"now"}).cast<std::string>(), "now");
    // Nothing has run yet, because callbacks only run when the test thread pumps the host.
    EXPECT_TRUE(result->calls().empty());
    ASSERT_TRUE(callsReach(result, 3));
    std::vector<std::string> order;
    for (const auto& call : result->calls()) {
        // The test thread is the one pumping the host, so it is the browser thread here. An empty
        // method name means the function itself was called.
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_EQ(call.method, "");
        order.push_back(call.args.at(0).cast<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(error->calls().empty());
}

TEST_F(ToyInstance, WorkerReadsOfPageArraysRunOnTheBrowserThread) {
    auto items = PageObject::array(host, {1, 2.5, "3"});
    auto options = PageObject::object(host, {{"offset", 10}});
    auto result = PageObject::function(host);
    auto error = PageObject::function(host);
    // Expected sum: 1 + 2.5 + "3" read as 3 gives 6.5, and the offset 10 makes 16.5. Every element
    // read is recorded on the thread that pumped the host.
    api->Invoke("sumLater", {variant(items), variant(options), result, error});
    ASSERT_TRUE(callsReach(result, 1));
    EXPECT_EQ(result->calls()[0].args.at(0).cast<double>(), 16.5);
    ASSERT_FALSE(items->readThreads().empty());
    for (auto thread : items->readThreads()) EXPECT_EQ(thread, std::this_thread::get_id());

    // A page object that is no array fails the worker's conversion: code 2, "bad cast".
    api->Invoke("sumLater", {variant(options), FB::FBNull(), result, error});
    ASSERT_TRUE(callsReach(error, 1));
    EXPECT_EQ(error->calls()[0].args, (VariantList{2, "bad cast"}));
}

TEST_F(ToyInstance, ShutdownDropsCallbacksAndFailsPageReadsWithoutDeadlock) {
    // The worker's read of a page array needs the browser thread, which is blocked in the
    // instance's destruction: the read must fail, whether it was already waiting or starts later.
    for (bool readWaitsFirst : {true, false}) {
        SCOPED_TRACE(readWaitsFirst ? "read waiting before shutdown" : "read after shutdown");
        // On the second pass the instance is gone, so SetUp runs again. It builds the instance on
        // the host that was replaced at the end of the first pass.
        if (!instance) SetUp();
        auto items = PageObject::array(host, {1, 2});
        auto result = PageObject::function(host);
        auto error = PageObject::function(host);
        // When the read should start after shutdown, a "wait" job is queued first, ahead of the
        // read.
        if (!readWaitsFirst) api->Invoke("wait", {30, "slow", result, error});
        api->Invoke("sumLater", {variant(items), FB::FBNull(), result, error});
        // The sleep gives the worker time to start its browser-thread read before the reset blocks
        // that thread.
        if (readWaitsFirst) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto started = std::chrono::steady_clock::now();
        instance.reset();
        // The five-second bound is what catches a deadlock between the destruction and the
        // worker's pending read.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_TRUE(host->isShutDown());
        // Pumping after shutdown must deliver neither callback, and new jobs are refused with
        // false.
        host->runPending();
        EXPECT_TRUE(result->calls().empty());
        EXPECT_TRUE(error->calls().empty());
        EXPECT_FALSE(host->ScheduleOnMainThread([] {}));
        // Each pass needs a host that is not shut down.
        host = boost::make_shared<FB::Harness::Host>();
    }
}

TEST_F(ToyInstance, CallsOnAScriptingObjectWhosePluginIsGone) {
    instance.reset();
    // With the plug-in gone, a property read still answers. A call that needs the plug-in throws
    // script_error instead.
    EXPECT_EQ(api->GetProperty("version").cast<std::string>(), "1.2.3");
    try {
        api->Invoke("later", {"x", PageObject::function(host), PageObject::function(host)});
        ADD_FAILURE() << "no exception";
    } catch (const FB::script_error& e) {
        EXPECT_STREQ(e.what(), "The plugin is invalid");
    }
}

TEST(BrowserHost, CrossThreadCallsRunOnTheBrowserThreadAndFailAfterShutdown) {
    auto host = boost::make_shared<FB::Harness::Host>();
    auto browser = std::this_thread::get_id();
    // CallOnMainThread blocks the async worker until the test thread pumps the host. It then hands
    // back the id of the thread that ran the job.
    auto onWorker = std::async(std::launch::async, [host] {
        return host->CallOnMainThread([] { return std::this_thread::get_id(); });
    });
    ASSERT_TRUE(host->runUntil(
        [&] { return onWorker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(onWorker.get(), browser);

    // Exceptions of the job reach the waiting thread.
    auto failing = std::async(std::launch::async, [host] {
        host->CallOnMainThread([]() -> int { throw FB::bad_variant_cast("a", "b"); });
    });
    host->runUntil([&] { return failing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // The job's exception reaches get() with its own type, not wrapped in another.
    EXPECT_THROW(failing.get(), FB::bad_variant_cast);

    host->shutdown();
    // Once the host is shut down, the call throws std::runtime_error without anyone pumping the
    // host.
    auto late = std::async(std::launch::async, [host] { host->CallOnMainThread([] { return 1; }); });
    EXPECT_THROW(late.get(), std::runtime_error);
}

// A page object whose reading runs page code once: the hook, such as the removal of its element.
class PageCode : public FB::JSObject {
public:
    // alive counts the objects still in existence, so the test can see when the last reference is
    // dropped.
    PageCode(const FB::BrowserHostPtr& host, std::function<void()> hook)
        : FB::JSObject(host)
        , m_hook(std::move(hook)) {
        ++alive;
    }
    ~PageCode() override { --alive; }
    static int alive;

protected:
    variant getPropertyOnBrowser(const std::string& name) override {
        // A length of 2 makes array reads ask for two indices. Every other name comes back as its
        // own value after the hook runs.
        if (name == "length") return 2;
        return run(name);
    }
    bool isArrayOnBrowser() override { return true; }
    std::vector<std::string> memberNamesOnBrowser() override { return {"a", "b"}; }
    // A page-function call returns its first argument, after running the hook.
    variant invokeOnBrowser(const std::string&, const VariantList& args) override { return run(args.at(0)); }

private:
    variant run(const variant& value) {
        // std::exchange clears the hook before calling it, so the hook runs at most once even if
        // it reads the object again.
        if (m_hook) std::exchange(m_hook, nullptr)();
        return value;
    }
    std::function<void()> m_hook;
};
int PageCode::alive = 0;

TEST(BrowserHost, AReadWhosePageCodeShutsTheHostDownEndsSafely) {
    // The page code shuts the host down and joins the waiting thread, as the removal of the
    // element does with its worker: the read then goes on with its own state, the waiting
    // thread fails with the host's error, and the result is dropped.
    const std::pair<const char*, std::function<void(const FB::JSObjectPtr&)>> reads[] = {
        {"property", [](const FB::JSObjectPtr& o) { o->GetProperty("x"); }},
        {"array element", [](const FB::JSObjectPtr& o) { o->GetArrayValues(); }},
        {"object member", [](const FB::JSObjectPtr& o) { o->GetObjectValues(); }},
        {"page function", [](const FB::JSObjectPtr& o) { o->Invoke("", {"argument"}); }},
    };
    // Each pass gets a new host, worker and object, and drives one kind of read into the page
    // code.
    for (const auto& read : reads) {
        SCOPED_TRACE(read.first);
        auto host = boost::make_shared<FB::Harness::Host>();
        std::thread worker;
        bool removed = false, aliveAfterRemoval = false;
        // The hook runs on the test thread in the middle of the read. It shuts the host down and
        // joins the worker, so the worker must fail and end while the browser-side read is still
        // running. At that point alive == 1 shows the running read still holds the object.
        FB::JSObjectPtr object = boost::make_shared<PageCode>(host, [&] {
            host->shutdown();
            worker.join();
            removed = true;
            aliveAfterRemoval = PageCode::alive == 1;
        });
        std::string failure;
        // Only the waiting thread holds the page object.
        worker = std::thread([&failure, &read, object = std::move(object)]() mutable {
            try {
                read.second(object);
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
            object.reset();
        });
        EXPECT_TRUE(host->runUntil([&] { return removed; }));
        // If the hook never ran, the worker is still joinable. It is shut down and joined here,
        // because destroying a joinable std::thread calls std::terminate.
        if (worker.joinable()) {  // the page code never ran
            host->shutdown();
            worker.join();
        }
        // failure is read only after the join, which orders it after the worker's write.
        EXPECT_EQ(failure, "The browser host has been shut down");
        EXPECT_TRUE(aliveAfterRemoval);
        // Released once the read has ended.
        EXPECT_EQ(PageCode::alive, 0);
    }
}

TEST(BrowserHost, InvokeAsyncNeedsItsHost) {
    auto host = boost::make_shared<FB::Harness::Host>();
    auto f = PageObject::function(host);
    host.reset();
    try {
        // Once the test's last pointer to the host is dropped, InvokeAsync fails with this text
        // instead of queueing the call.
        f->InvokeAsync("", {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot invoke asynchronously");
    }
}

TEST(PluginInstance, FactoryFailuresPassOut) {
    auto host = boost::make_shared<FB::Harness::Host>();
    // std::bad_alloc from the factory passes out with its own type, not wrapped in
    // std::runtime_error.
    EXPECT_THROW(FB::PluginInstance(FB::getFactoryInstance(), "application/x-toy-badalloc", host, "p"),
                 std::bad_alloc);
    EXPECT_THROW(FB::PluginInstance(FB::getFactoryInstance(), "application/x-toy-fail", host, "p"),
                 std::runtime_error);
    // A plug-in object whose setFSPath fails is shut down and released.
    EXPECT_THROW(FB::PluginInstance(FB::getFactoryInstance(), "application/x-toy-nopath", host, "p"),
                 std::runtime_error);
    // After the failed setFSPath the host is shut down and no toy plug-in remains alive.
    EXPECT_TRUE(host->isShutDown());
    EXPECT_EQ(Toy::Counters::pluginsAlive, 0);
}

TEST(PluginInstance, AFailingPluginShutdownStillReleasesThePlugin) {
    // shutdown throws, yet leaving the block below must not throw. Failing records its own
    // destruction through a pointer into the factory, and the factory lives until the end of the
    // test.
    struct Failing : FB::PluginCore {
        explicit Failing(bool* released)
            : released(released) {}
        ~Failing() override { *released = true; }
        void shutdown() override { throw std::runtime_error("shutdown failed"); }
        FB::JSAPIPtr createJSAPI() override { return FB::JSAPIPtr(); }
        bool* released;
    };
    struct Factory : FB::FactoryBase {
        FB::PluginCorePtr createPlugin(const std::string&) override {
            return boost::make_shared<Failing>(&released);
        }
        bool released = false;
    };
    auto factory = boost::make_shared<Factory>();
    auto host = boost::make_shared<FB::Harness::Host>();
    { FB::PluginInstance instance(factory, "a/b", host, "p"); }
    EXPECT_TRUE(factory->released);
    EXPECT_TRUE(host->isShutDown());
}

}  // namespace
