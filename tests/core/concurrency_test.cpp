// Several threads calling several cores at once: every call finishes, and the
// token sees the calls of one operation together, never mixed with another's.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>

#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

class ConcurrencyTest : public CoreTest {
protected:
    std::vector<std::string> loggedCalls() {
        std::vector<std::string> names;
        for (const auto& call : soft().callLog()) names.push_back(call.function);
        return names;
    }
};

TEST_F(ConcurrencyTest, OperationsNeverInterleaveOnTheToken) {
    std::vector<std::unique_ptr<TesmondCore>> cores;
    for (int k = 0; k < 3; ++k) {
        cores.push_back(std::make_unique<TesmondCore>(crypto.get()));
        // Each login first logs the previous core's login out: in the end all wish it.
        login(*cores.back());
    }
    const std::string keyId = generate(*cores[0], keyKinds[1]);

    // Operations whose token calls have no function in common, so that each
    // call in the log tells which operation it belongs to.
    const std::vector<std::function<void(TesmondCore&)>> operations = {
        [&](TesmondCore& core) { core.getDeviceInfo<B::TOKEN_INFO_SUPPORTED_MECHANISMS>(slot); },
        [&](TesmondCore& core) { core.getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot); },
        [&](TesmondCore& core) { core.setKeyLabel(slot, keyId, "label"); },
    };
    // The calls of each operation run alone.
    soft().enableCallLog();
    std::vector<std::vector<std::string>> sequences;
    std::map<std::string, size_t> operationOf;
    for (size_t k = 0; k < operations.size(); ++k) {
        soft().clearCallLog();
        operations[k](*cores[0]);
        sequences.push_back(loggedCalls());
        ASSERT_FALSE(sequences.back().empty());
        for (const std::string& name : sequences.back()) {
            ASSERT_TRUE(operationOf.emplace(name, k).first->second == k) << name << " is in two operations";
        }
    }

    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    soft().clearCallLog();
    std::promise<void> start;
    std::shared_future<void> started = start.get_future().share();
    std::vector<std::future<std::string>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            started.wait();
            try {
                for (int round = 0; round < kRounds; ++round)
                    operations[t % operations.size()](*cores[t % cores.size()]);
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
            return std::string();
        }));
    }
    start.set_value();
    for (auto& thread : threads) {
        if (thread.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            // A deadlock: the threads can neither finish nor be abandoned.
            std::cerr << "core operations did not finish" << std::endl;
            std::_Exit(1);
        }
        EXPECT_EQ(thread.get(), "");
    }

    // The log must be whole runs of the operations' sequences, back to back.
    const std::vector<std::string> calls = loggedCalls();
    std::vector<int> runs(operations.size(), 0);
    for (size_t i = 0; i < calls.size();) {
        const auto found = operationOf.find(calls[i]);
        ASSERT_NE(found, operationOf.end()) << "call " << i << " " << calls[i] << " of no operation";
        const std::vector<std::string>& sequence = sequences[found->second];
        ASSERT_LE(i + sequence.size(), calls.size()) << "operation cut short at call " << i;
        for (size_t k = 0; k < sequence.size(); ++k)
            ASSERT_EQ(calls[i + k], sequence[k]) << "another operation's call at " << i + k;
        ++runs[found->second];
        i += sequence.size();
    }
    for (size_t k = 0; k < operations.size(); ++k)
        EXPECT_EQ(runs[k], kRounds * kThreads / static_cast<int>(operations.size())) << "operation " << k;
}

}  // namespace
}  // namespace coretest
