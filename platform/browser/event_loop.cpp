#include "event_loop.h"

namespace Browser {

void EventLoop::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_posted.notify_all();
}

void EventLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.emplace(std::make_pair(Clock::now() + delay, m_timerSequence++), std::move(job));
}

bool EventLoop::runOne(Clock::time_point deadline) {
    std::function<void()> job;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            Clock::time_point now = Clock::now();
            if (!m_timers.empty() && m_timers.begin()->first.first <= now) {
                job = std::move(m_timers.begin()->second);
                m_timers.erase(m_timers.begin());
                break;
            }
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                break;
            }
            if (now >= deadline) return false;
            Clock::time_point wake = deadline;
            if (!m_timers.empty() && m_timers.begin()->first.first < wake)
                wake = m_timers.begin()->first.first;
            m_posted.wait_until(lock, wake);
        }
    }
    job();
    return true;
}

void EventLoop::drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace Browser
