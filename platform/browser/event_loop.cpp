/*
 * Runs posted jobs and page timers on the browser thread in one shared order of stamps. post
 * appends to a FIFO and wakes a waiting runOne, and addTimer files a job under its due time.
 * runOne takes the front job or the earliest due timer, whichever has the smaller stamp. It runs
 * that job only after releasing the lock, so the job may itself post or add timers. drain empties
 * only the job FIFO and leaves timers pending.
 */
#include "event_loop.h"

namespace Browser {

void EventLoop::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.emplace_back(stamp(Clock::now()), std::move(job));
    m_posted.notify_all();
}

void EventLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.emplace(stamp(Clock::now() + delay), std::move(job));
}

bool EventLoop::runOne(Clock::time_point deadline) {
    std::function<void()> job;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            Clock::time_point now = Clock::now();
            bool timerDue = !m_timers.empty() && m_timers.begin()->first.first <= now;
            // A due timer goes first only when it became due before the oldest job was posted.
            if (timerDue && (m_jobs.empty() || m_timers.begin()->first < m_jobs.front().first)) {
                job = std::move(m_timers.begin()->second);
                m_timers.erase(m_timers.begin());
                break;
            }
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front().second);
                m_jobs.pop_front();
                break;
            }
            if (now >= deadline) return false;
            Clock::time_point wake = deadline;
            if (!m_timers.empty() && m_timers.begin()->first.first < wake)
                wake = m_timers.begin()->first.first;
            // Sleeps until the deadline or the earliest timer's due time, whichever is sooner. A
            // post wakes it early, and the loop then checks again from the top.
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
            job = std::move(m_jobs.front().second);
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace Browser
