// The worker queue over a thread pool of one thread: one thread takes the pool's handlers in
// the order they were posted, so tasks run one at a time, first in, first out.
#include "fb/WorkerQueue.h"

#include <boost/asio/post.hpp>

namespace FB {

WorkerQueue::WorkerQueue()
    : m_pool(1) {}

WorkerQueue::~WorkerQueue() {
    // Lets the worker run out of work, then joins it: queued tasks all run first.
    m_pool.join();
}

void WorkerQueue::schedule(const boost::function<void()>& task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_unfinished;
    }
    try {
        boost::asio::post(m_pool, [this, task] {
            // Counted as finished however the task ends.
            struct Finish {
                WorkerQueue* queue;
                ~Finish() { queue->finished(); }
            } finish{this};
            task();
        });
    } catch (...) {
        finished();
        throw;
    }
}

void WorkerQueue::waitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_unfinished == 0; });
}

void WorkerQueue::finished() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_unfinished == 0) m_idle.notify_all();
}

}  // namespace FB
