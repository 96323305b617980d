// The browser thread's event loop: a thread-safe FIFO of jobs and the page's timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace Browser {

class EventLoop {
public:
    typedef std::chrono::steady_clock Clock;

    // Appends a job; callable from any thread.
    void post(std::function<void()> job);
    // A job run once `delay` has passed, after the jobs queued before it became due.
    void addTimer(std::chrono::milliseconds delay, std::function<void()> job);
    // Runs the next job or due timer, waiting for one until the deadline; false when none came.
    bool runOne(Clock::time_point deadline);
    // Runs queued jobs (not timers) until none is left.
    void drain();

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_jobs;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> m_timers;
    std::uint64_t m_timerSequence = 0;
};

}  // namespace Browser
