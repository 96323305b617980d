// FB::BrowserHost: one plug-in instance's link to the browser thread.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "fb/variant.h"

namespace FB {

class BrowserHost : public boost::enable_shared_from_this<BrowserHost>, boost::noncopyable {
public:
    // The constructing thread is the browser thread.
    BrowserHost();
    virtual ~BrowserHost();

    // From now on no scheduled job runs (page callbacks included), and every waiting or
    // later cross-thread call fails at once.
    void shutdown();
    bool isShutDown() const;

    bool isMainThread() const;

    // Runs the job later on the browser thread unless the host is shut down by then.
    // Returns false (and drops the job) when the host is already shut down. Callable from any thread.
    bool ScheduleOnMainThread(const boost::function<void()>& job);

    // Runs f on the browser thread and waits for its result (directly when called there).
    // Fails with std::runtime_error once the host is shut down; f's own exceptions pass through.
    // The job owns its copy of f and the slot of its result: page code run by f may shut the host
    // down, and then the caller stops waiting and may be gone before f returns, whose result is
    // dropped. So f must own (or keep alive) everything it touches.
    template <class F>
    auto CallOnMainThread(F f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void<R>::value) {
            callOnMainThread(boost::function<void()>(std::move(f)));
        } else {
            auto result = std::make_shared<boost::optional<R>>();
            callOnMainThread([f = std::move(f), result]() mutable { *result = f(); });
            return std::move(**result);
        }
    }

    // Scripting objects handed to the page as shared references stay alive until
    // freeRetainedObjects (the page's own references do not own them).
    void retainJSAPIPtr(const JSAPIPtr& api);
    virtual void freeRetainedObjects();

    // Hands the job to the browser's event loop: thread-safe, runs later on the browser thread,
    // also after shutdown (releases of page objects go this way).
    virtual void postToBrowserThread(const boost::function<void()>& job) = 0;

private:
    void callOnMainThread(const boost::function<void()>& job);

    const std::thread::id m_browserThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_shutDown = false;
    std::vector<JSAPIPtr> m_retained;
};

}  // namespace FB
