// A browser stand-in for tests without JavaScript: a host whose browser thread is the test's
// thread, and page objects (plain objects, arrays, functions) that record how they are used.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "fb/FB.h"

namespace FB {
namespace Harness {

class Host : public BrowserHost {
public:
    void postToBrowserThread(const boost::function<void()>& job) override;
    // Runs the jobs queued so far and those they queue; returns how many ran.
    std::size_t runPending();
    // Runs jobs as they arrive until pred() holds or the timeout passes; returns pred().
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::mutex m_jobsMutex;
    std::condition_variable m_jobArrived;
    std::deque<boost::function<void()>> m_jobs;
};
typedef boost::shared_ptr<Host> HostPtr;

// One invocation of a page function.
struct Call {
    std::string method;
    VariantList args;
    std::thread::id thread;
};

// A page object: a plain object, an array or a function. Reads and calls are recorded
// with the thread they ran on; a function returns its configured result or throws.
class PageObject : public JSObject {
public:
    enum class Kind { Object, Array, Function };

    static boost::shared_ptr<PageObject> object(const HostPtr& host, const VariantMap& members);
    static boost::shared_ptr<PageObject> array(const HostPtr& host, const VariantList& items);
    static boost::shared_ptr<PageObject> function(const HostPtr& host);

    PageObject(const HostPtr& host, Kind kind);
    ~PageObject() override;

    std::vector<Call> calls() const;
    std::vector<std::thread::id> readThreads() const;
    void setMember(const std::string& name, const variant& value);
    // The function throws this text (empty: it returns normally).
    void failWith(const std::string& text);
    // Counts destructions of page objects, with the thread of the last one.
    static int destroyed();
    static std::thread::id lastDestroyThread();

protected:
    variant getPropertyOnBrowser(const std::string& name) override;
    bool isArrayOnBrowser() override;
    std::vector<std::string> memberNamesOnBrowser() override;
    variant invokeOnBrowser(const std::string& method, const VariantList& args) override;

private:
    Kind m_kind;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, variant>> m_members;  // in insertion order, as a page keeps them
    std::vector<Call> m_calls;
    std::vector<std::thread::id> m_readThreads;
    std::string m_failure;
};
typedef boost::shared_ptr<PageObject> PageObjectPtr;

// The value as a page would pass it: lists and maps, nested to any depth, become page arrays
// and page objects; other values stay as they are.
variant toPage(const HostPtr& host, const variant& value);

}  // namespace Harness
}  // namespace FB
