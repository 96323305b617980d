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
    // Jobs and timers share one order: a job by the time it was posted, a timer by the time it
    // became due, ties broken by the order of the calls that made them. A page that keeps
    // re-arming zero-delay timers therefore cannot starve jobs posted before them.
    typedef std::pair<Clock::time_point, std::uint64_t> Stamp;

    Stamp stamp(Clock::time_point at) { return Stamp(at, m_sequence++); }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::pair<Stamp, std::function<void()>>> m_jobs;
    std::multimap<Stamp, std::function<void()>> m_timers;
    std::uint64_t m_sequence = 0;
};

}  // namespace Browser
