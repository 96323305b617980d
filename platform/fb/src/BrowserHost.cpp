// Browser host: the browser thread, scheduled jobs and cross-thread calls that end with shutdown.
#include "fb/BrowserHost.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "fb/JSAPI.h"
#include "fb/log.h"

namespace FB {

BrowserHost::BrowserHost()
    : m_browserThread(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() = default;

void BrowserHost::shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shutDown = true;
    m_changed.notify_all();
}

bool BrowserHost::isShutDown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutDown;
}

bool BrowserHost::isMainThread() const {
    return std::this_thread::get_id() == m_browserThread;
}

bool BrowserHost::ScheduleOnMainThread(const boost::function<void()>& job) {
    if (isShutDown()) return false;
    boost::shared_ptr<BrowserHost> self = shared_from_this();
    postToBrowserThread([self, job] {
        if (self->isShutDown()) return;
        try {
            job();
        } catch (const std::exception& e) {
            // A job has nobody to report to; the browser thread goes on.
            Log::debug("BrowserHost::ScheduleOnMainThread", e.what());
        } catch (...) {
            Log::debug("BrowserHost::ScheduleOnMainThread", "unknown exception");
        }
    });
    return true;
}

namespace {
struct PendingCall {
    bool done = false;
    std::exception_ptr error;
};
}  // namespace

void BrowserHost::callOnMainThread(const boost::function<void()>& job) {
    if (isMainThread()) {
        job();
        return;
    }
    auto call = std::make_shared<PendingCall>();
    boost::shared_ptr<BrowserHost> self = shared_from_this();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_shutDown) throw std::runtime_error("The browser host has been shut down");
    // A job that finds the host shut down does not start. One that is running when its own page
    // code shuts the host down goes on to its end while the caller stops waiting and may be gone:
    // the job refers to nothing of the caller's frame (CallOnMainThread gives it its own state).
    postToBrowserThread([self, call, job] {
        {
            std::lock_guard<std::mutex> guard(self->m_mutex);
            if (self->m_shutDown) return;
        }
        try {
            job();
        } catch (...) {
            call->error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(self->m_mutex);
        call->done = true;
        self->m_changed.notify_all();
    });
    m_changed.wait(lock, [&] { return call->done || m_shutDown; });
    if (!call->done) throw std::runtime_error("The browser host has been shut down");
    if (call->error) std::rethrow_exception(call->error);
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr& api) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retained.push_back(api);
}

void BrowserHost::freeRetainedObjects() {
    std::vector<JSAPIPtr> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        released.swap(m_retained);
    }
}

}  // namespace FB
