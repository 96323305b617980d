// FB::WorkerQueue: one worker thread that runs queued tasks one at a time, first in, first out.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace FB {

class WorkerQueue : boost::noncopyable {
public:
    // Starts the worker thread at once; a thread that cannot be started raises the threading
    // library's error.
    WorkerQueue();
    // Runs every task still queued, then ends the worker and joins its thread.
    ~WorkerQueue();

    // Appends a copy of the task and returns without waiting for it. The queue catches nothing:
    // a task must not let an exception escape (one that does ends the process).
    void schedule(const boost::function<void()>& task);
    // Blocks until no task is queued or running. Never call it from a task of the same queue.
    void waitIdle();

private:
    void finished();

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_unfinished = 0;  // queued and running tasks
    // Declared last, so that its worker is joined before the members above go away.
    boost::asio::thread_pool m_pool;
};

}  // namespace FB
