/*
 * Provides an in-process browser host and scriptable page objects for exercising the scripting
 * layer without a browser. Host queues browser-thread jobs under a mutex; whichever thread calls
 * runPending or runUntil acts as the browser thread and runs them in posting order. PageObject
 * keeps its members as ordered name/value pairs, records each call and each thread that reads it,
 * and can be told to fail its calls. Process-wide counters record how many page objects were
 * destroyed and on which thread the last one went. toPage turns nested lists and maps into page
 * arrays and objects.
 */
#include "fb/harness.h"

#include <atomic>

namespace FB {
namespace Harness {

void Host::postToBrowserThread(const boost::function<void()>& job) {
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    m_jobs.push_back(job);
    // Wakes a runUntil that is waiting for work.
    m_jobArrived.notify_all();
}

// Each job is taken out under the lock but run outside it. This lets a job post further jobs,
// which this same call then runs, and lets other threads post meanwhile. An exception from a job
// propagates out and leaves the remaining jobs queued.
std::size_t Host::runPending() {
    std::size_t ran = 0;
    for (;;) {
        boost::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(m_jobsMutex);
            if (m_jobs.empty()) return ran;
            job.swap(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
        ++ran;
    }
}

// The predicate is checked after every drain, so it is tested at least once even with a zero
// timeout. Each idle round waits at most 2 ms, so a 10 ms timeout with no jobs gives about five
// rounds before returning false.
bool Host::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Short waits: the condition may change on other threads without a job.
        std::unique_lock<std::mutex> lock(m_jobsMutex);
        m_jobArrived.wait_for(lock, std::chrono::milliseconds(2), [this] { return !m_jobs.empty(); });
    }
}

namespace {
// These are shared by every PageObject in the process and are never reset here.
std::atomic<int> g_destroyed{0};
std::mutex g_destroyMutex;
std::thread::id g_lastDestroyThread;
}  // namespace

PageObject::PageObject(const HostPtr& host, Kind kind)
    : JSObject(host)
    , m_kind(kind) {}

// Recording the thread lets a caller check which thread dropped the last reference.
PageObject::~PageObject() {
    std::lock_guard<std::mutex> lock(g_destroyMutex);
    ++g_destroyed;
    g_lastDestroyThread = std::this_thread::get_id();
}

int PageObject::destroyed() {
    return g_destroyed;
}

std::thread::id PageObject::lastDestroyThread() {
    std::lock_guard<std::mutex> lock(g_destroyMutex);
    return g_lastDestroyThread;
}

// Members are set in the map's iteration order, which becomes the object's member order.
PageObjectPtr PageObject::object(const HostPtr& host, const VariantMap& members) {
    auto object = boost::make_shared<PageObject>(host, Kind::Object);
    for (const auto& member : members) object->setMember(member.first, member.second);
    return object;
}

// Elements are stored as members named "0", "1", … in list order.
PageObjectPtr PageObject::array(const HostPtr& host, const VariantList& items) {
    auto array = boost::make_shared<PageObject>(host, Kind::Array);
    for (std::size_t i = 0; i < items.size(); ++i) array->setMember(std::to_string(i), items[i]);
    return array;
}

PageObjectPtr PageObject::function(const HostPtr& host) {
    return boost::make_shared<PageObject>(host, Kind::Function);
}

std::vector<Call> PageObject::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::thread::id> PageObject::readThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readThreads;
}

// A linear search keeps insertion order. An existing name is updated in place, so the member count
// does not grow.
void PageObject::setMember(const std::string& name, const variant& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& member : m_members) {
        if (member.first == name) {
            member.second = value;
            return;
        }
    }
    m_members.emplace_back(name, value);
}

void PageObject::failWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = text;
}

// Every read is recorded with its thread. For an array, "length" is the number of members, not the
// highest index plus one. An unknown name gives an empty variant.
variant PageObject::getPropertyOnBrowser(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readThreads.push_back(std::this_thread::get_id());
    if (m_kind == Kind::Array && name == "length") {
        return static_cast<int>(m_members.size());
    }
    for (const auto& member : m_members) {
        if (member.first == name) return member.second;
    }
    return variant();
}

// Unlike the other reads, this is not recorded in readThreads.
bool PageObject::isArrayOnBrowser() {
    return m_kind == Kind::Array;
}

std::vector<std::string> PageObject::memberNamesOnBrowser() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readThreads.push_back(std::this_thread::get_id());
    std::vector<std::string> names;
    for (const auto& member : m_members) names.push_back(member.first);
    return names;
}

// The call is recorded before the failure check, so failing calls appear in calls() too.
// failWith("") makes calls succeed again.
variant PageObject::invokeOnBrowser(const std::string& method, const VariantList& args) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(Call{method, args, std::this_thread::get_id()});
    if (!m_failure.empty()) throw script_error(m_failure);
    return variant();
}

// Converts recursively, so [1, {a: 2}] becomes a page array whose member "1" is a page object with
// member "a". Values other than lists and maps are returned unchanged.
variant toPage(const HostPtr& host, const variant& value) {
    if (value.kind() == variant::Kind::List) {
        VariantList items;
        for (const variant& item : value.cast<VariantList>()) items.push_back(toPage(host, item));
        return variant(PageObject::array(host, items));
    }
    if (value.kind() == variant::Kind::Map) {
        VariantMap members;
        for (const auto& member : value.cast<VariantMap>())
            members[member.first] = toPage(host, member.second);
        return variant(PageObject::object(host, members));
    }
    return value;
}

}  // namespace Harness
}  // namespace FB
