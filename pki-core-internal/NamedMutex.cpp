#include "NamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

#include "Exception.h"

namespace {

using namespace PinCacheFiles;

// The kernel's file lock cannot be waited for with a time limit: a taken lock
// is tried again after a pause that grows from the first to the last value.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

std::string lockPath(const std::string& dir, const std::string& name) {
    // The name must not lead out of the folder.
    if (name.empty() || name.find('/') != std::string::npos)
        BOOST_THROW_EXCEPTION(BadParamsException("PIN cache lock name is not a file name"));
    return dir + "/" + name + ".lock";
}

[[noreturn]] void raiseTimedOut() {
    BOOST_THROW_EXCEPTION(CantLockPinCacheException()
                          << tag_comment("PIN cache lock still held after the longest wait"));
}

}  // namespace

constexpr std::chrono::milliseconds NamedMutex::kLongestWait;

NamedMutex::NamedMutex(const std::string& dir, const std::string& name)
    : m_file(openPrivateFile(lockPath(dir, name), O_RDWR, "PIN cache lock file")) {
    if (m_file.get() < 0) raiseErrno("open PIN cache lock file");
}

void NamedMutex::lock() {
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    std::unique_lock<std::timed_mutex> threads(m_threads, deadline);
    if (!threads.owns_lock()) raiseTimedOut();
    for (auto pause = kFirstPause; ::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0;
         pause = std::min(pause * 2, kLongestPause)) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) raiseErrno("lock PIN cache");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) raiseTimedOut();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    }
    // Both locks stay taken until unlock().
    threads.release();
}

void NamedMutex::unlock() {
    std::unique_lock<std::timed_mutex> threads(m_threads, std::adopt_lock);
    if (::flock(m_file.get(), LOCK_UN) != 0) raiseErrno("unlock PIN cache");
}
