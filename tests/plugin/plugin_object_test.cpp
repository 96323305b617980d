// The plug-in object through the framework's harness: the process-wide registry and PIN cache
// made on first use and shared, a worker per plug-in object, creation failures and retries, the
// PIN cache's fallback, the instance's life cycle and unloading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <softtoken_fixture.h>

#include "Crypto.h"
#include "ErrorCodesApi.h"
#include "Exception.h"
#include "PinCache.h"
#include "Tesmond.h"
#include "fb/harness.h"

namespace {

using softtoken::testing::SoftToken;
using softtoken::testing::TempFolder;

class PluginObject : public softtoken::testing::SoftTokenTest {
protected:
    // The registry and the PIN cache outlive plug-in objects: each test starts from an unloaded
    // plug-in, as a new process does.
    void TearDown() override { FB::getFactoryInstance()->globalPluginDeinitialize(); }

    // The token module in the plug-in's folder, as the bundle has it (a link, so that the test's
    // controls and the plug-in share one loaded module).
    void placeModule() {
        std::filesystem::create_symlink(SoftToken::modulePath(), folder.file("libklpkcs11lum.dylib"));
    }

    // An element's plug-in instance over a host of its own, with the image path in the folder.
    std::unique_ptr<FB::PluginInstance>
    newInstance(const std::string& mimetype = "application/x-kalvern-pki") {
        hosts.push_back(boost::make_shared<FB::Harness::Host>());
        return std::make_unique<FB::PluginInstance>(FB::getFactoryInstance(), mimetype, hosts.back(),
                                                    folder.file("npTesmond"));
    }

    static TesmondPtr pluginOf(const FB::PluginInstance& instance) {
        return FB::ptr_cast<Tesmond>(instance.plugin());
    }

    TempFolder folder{"plugin-folder"};
    std::vector<FB::Harness::HostPtr> hosts;
};

TEST_F(PluginObject, TwoElementsShareOneRegistryAndPinCacheWithAWorkerEach) {
    placeModule();
    auto first = newInstance();
    CryptoBase* registry = Tesmond::m_crypto.get();
    PinCacheBase* cache = gPinCache.get();
    ASSERT_NE(registry, nullptr);
    EXPECT_NE(dynamic_cast<PinCache*>(cache), nullptr);
    EXPECT_EQ(registry->pinCache(), cache);
    EXPECT_EQ(registry->enumerateDevices(), std::vector<unsigned long>{0});
    auto second = newInstance();
    EXPECT_EQ(Tesmond::m_crypto.get(), registry);
    EXPECT_EQ(gPinCache.get(), cache);

    // A long task of the first element does not hold up the second element's queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> firstStarted, secondRan;
    pluginOf(*first)->schedule([&firstStarted, released] {
        firstStarted.set_value(std::this_thread::get_id());
        released.wait();
    });
    pluginOf(*second)->schedule([&secondRan] { secondRan.set_value(std::this_thread::get_id()); });
    auto firstThread = firstStarted.get_future();
    auto secondThread = secondRan.get_future();
    ASSERT_EQ(secondThread.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(firstThread.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::thread::id firstWorker = firstThread.get(), secondWorker = secondThread.get();
    EXPECT_NE(firstWorker, secondWorker);
    EXPECT_NE(firstWorker, std::this_thread::get_id());
    release.set_value();
    first.reset();
    second.reset();
}

TEST_F(PluginObject, AMissingTokenModuleFailsEveryCreationAndTheNextElementRetries) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            newInstance();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), KL_PC_PKCS11_LOAD_FAILED);
        }
        EXPECT_FALSE(Tesmond::m_crypto);
        EXPECT_TRUE(hosts.back()->isShutDown());
    }
    placeModule();
    auto instance = newInstance();
    EXPECT_TRUE(Tesmond::m_crypto);
}

TEST_F(PluginObject, ALockThatCannotBeCreatedLeavesAWorkingPluginWhoseSavePinFailsWith90) {
    placeModule();
    // A folder where the PIN cache's lock file of this user would be: the cache cannot lock.
    std::filesystem::create_directory(folder.file(Tesmond::pinCacheLockName(getuid()) + ".lock"));
    auto instance = newInstance();
    EXPECT_NE(dynamic_cast<EmptyPinCache*>(gPinCache.get()), nullptr);

    // The registry works: the token is found, logs in and answers.
    CryptoBase& registry = *Tesmond::m_crypto;
    ASSERT_EQ(registry.enumerateDevices(), std::vector<unsigned long>{0});
    Pkcs11DeviceBase* device = registry.device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->login("12345678");
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(device->getRandom(16).size(), 16u);
    try {
        device->savePin();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), 90);
        EXPECT_STREQ(e.what(), "Cannot save pin in cache");
    }
    EXPECT_FALSE(device->removePin());
}

TEST_F(PluginObject, ShutdownAndDestructionWaitForTheQueueAndReleaseWhatTheObjectHeld) {
    placeModule();
    auto instance = newInstance();
    TesmondPtr plugin = pluginOf(*instance);
    FB::JSAPIPtr api = plugin->getRootJSAPI();
    EXPECT_EQ(api->GetProperty("version").cast<std::string>(), "4.0.5.0");
    auto retained = boost::make_shared<ErrorCodesApi>(hosts.back());
    hosts.back()->retainJSAPIPtr(retained);
    boost::weak_ptr<ErrorCodesApi> weakRetained = retained;
    retained.reset();

    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        plugin->schedule([&ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    }
    plugin->shutdown();
    EXPECT_EQ(ran, 3);

    plugin->schedule([&ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
    });
    boost::weak_ptr<Tesmond> weakPlugin = plugin;
    plugin.reset();
    instance.reset();
    EXPECT_EQ(ran, 4);
    EXPECT_TRUE(weakPlugin.expired());
    EXPECT_TRUE(weakRetained.expired());
    // The scripting object held its plug-in object only weakly; its properties still answer.
    EXPECT_EQ(api->GetProperty("version").cast<std::string>(), "4.0.5.0");

    // A plug-in object that no shared pointer owns cannot make its scripting object.
    Tesmond unowned;
    EXPECT_THROW(unowned.createJSAPI(), boost::bad_weak_ptr);
}

TEST_F(PluginObject, AnyTypeGetsAPluginObjectAndUnloadingDropsTheRegistryUntilTheNextElement) {
    placeModule();
    FB::FactoryBasePtr factory = FB::getFactoryInstance();
    EXPECT_EQ(factory, FB::getFactoryInstance());
    factory->globalPluginInitialize();
    {
        auto instance = newInstance("text/plain");
        EXPECT_TRUE(pluginOf(*instance));
        EXPECT_TRUE(instance->plugin()->isWindowless());
        EXPECT_FALSE(instance->plugin()->HandleEvent(nullptr, nullptr));
    }
    EXPECT_TRUE(Tesmond::m_crypto);
    PinCacheBase* cache = gPinCache.get();
    factory->globalPluginDeinitialize();
    EXPECT_FALSE(Tesmond::m_crypto);
    EXPECT_EQ(gPinCache.get(), cache);

    auto instance = newInstance();
    EXPECT_TRUE(Tesmond::m_crypto);
    EXPECT_EQ(Tesmond::m_crypto->enumerateDevices(), std::vector<unsigned long>{0});
}

}  // namespace
