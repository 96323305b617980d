// The one-worker queue: tasks one at a time, in order, on one thread of their own; waiting until
// idle covers the running task; destruction runs what is still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fb/WorkerQueue.h"

namespace {

TEST(WorkerQueue, TasksRunOneAtATimeInOrderOnTheirOwnThread) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        FB::WorkerQueue queue;
        for (int i = 0; i < 40; ++i) {
            queue.schedule([&, i] {
                if (++running > 1) overlapped = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                }
                --running;
            });
        }
        queue.waitIdle();
        ASSERT_EQ(order.size(), 40u);
    }
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
    for (auto thread : threads) EXPECT_EQ(thread, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(WorkerQueue, WaitingUntilIdleCoversTheRunningTaskAndDestructionRunsWhatIsQueued) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> ran{0};
    auto queue = std::make_unique<FB::WorkerQueue>();
    queue->schedule([&] {
        opened.wait();
        ++ran;
    });
    queue->schedule([&] { ++ran; });
    auto waiter = std::async(std::launch::async, [&] { queue->waitIdle(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.set_value();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(ran, 2);

    // Tasks still queued when the queue goes are run before its worker is joined.
    for (int i = 0; i < 3; ++i) {
        queue->schedule([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++ran;
        });
    }
    queue.reset();
    EXPECT_EQ(ran, 5);
}

}  // namespace
