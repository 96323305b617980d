// The PIN cache when letting go of its lock fails: the caller gets the error,
// and the threads of the process that share the cache still take their turns.
// The program replaces flock (a switch makes the next unlock fail), which only
// this program's tests may see, hence a program of its own.
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "PinCache.h"

namespace {

// The error the next unlock of a file lock fails with; 0 for none.
std::atomic<int> failNextUnlock{0};

}  // namespace

// Every flock of the program: the system's, but for an unlock that the switch
// makes fail, which leaves the lock as it was.
extern "C" int flock(int fd, int operation) noexcept {
    if ((operation & LOCK_UN) != 0) {
        if (const int error = failNextUnlock.exchange(0)) {
            errno = error;
            return -1;
        }
    }
    using Flock = int (*)(int, int);
    static const auto system = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    return system(fd, operation);
}

namespace {

namespace fs = std::filesystem;

class PinCacheUnlockFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/model-pcache-unlock-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir = folder;
        lock = "klmodel-pcache-unlock-test-" + std::to_string(::getpid());
    }

    void TearDown() override { fs::remove_all(dir); }

    std::string dir;
    std::string lock;
};

// A call whose access succeeds and whose unlock fails raises the unlock's
// error, with its change made. The failed unlock ends the caller's turn
// once: a thread that comes next, while another thread's turns pass, gets the
// lock in its turn, and the cache serves the calls after it.
TEST_F(PinCacheUnlockFailureTest, AFailedUnlockRaisesAndEndsOneTurn) {
    const struct {
        const char* what;
        std::function<void(PinCache&)> call;
        boost::optional<std::string> after;  // the entry once the call is made
    } cases[] = {
        {"save", [](PinCache& cache) { cache.save("SERIAL", "5678"); }, std::string("5678")},
        {"load", [](PinCache& cache) { cache.load("SERIAL"); }, std::string("1234")},
        {"remove", [](PinCache& cache) { cache.remove("SERIAL"); }, boost::none},
        {"update",
         [](PinCache& cache) {
             cache.update("SERIAL", [](const PinCacheEntry&) { return PinCacheChange::drop(); });
         },
         boost::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PinCache(dir, lock).save("SERIAL", "1234");
        PinCache cache(dir, lock);

        failNextUnlock = EIO;
        try {
            c.call(cache);
            ADD_FAILURE() << "the failed unlock raised nothing";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EIO);
        }
        EXPECT_EQ(failNextUnlock.load(), 0) << "the call did not unlock";

        // The second thread comes while the third takes turns, one after the
        // other. Neither is refused: each waits for its turn as long as turns pass.
        std::atomic<int> refused{0};
        std::atomic<bool> stop{false};
        std::promise<boost::optional<std::string>> seen;
        std::thread second([&] {
            try {
                seen.set_value(cache.load("SERIAL"));
            } catch (...) {
                ++refused;
                seen.set_value(std::string("<refused>"));
            }
        });
        std::thread third([&] {
            while (!stop) {
                try {
                    cache.load("SERIAL");
                } catch (...) {
                    ++refused;
                }
            }
        });
        // A turn that never comes keeps the second thread waiting while the
        // third takes turns; once these stop, it is refused after the longest wait.
        auto secondSeen = seen.get_future();
        const bool served = secondSeen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        stop = true;
        third.join();
        second.join();
        EXPECT_TRUE(served) << "the second thread's turn did not come while the third's passed";
        EXPECT_EQ(secondSeen.get(), c.after);
        EXPECT_EQ(refused.load(), 0);

        boost::optional<std::string> later = std::string("<refused>");
        try {
            later = cache.load("SERIAL");
        } catch (...) {}
        EXPECT_EQ(later, c.after);
    }
}

}  // namespace
