#include "NamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Exception.h"

namespace {

using namespace PinCacheFiles;
using Clock = std::chrono::steady_clock;

// The longest a waiter sleeps between two looks at the lock when it hears
// nothing: a holder of an older version that does not touch the file at
// unlock, or a waiter that cannot watch the file.
constexpr std::chrono::milliseconds kLongestSleep{20};

// A waiter keeps a shared byte-range lock on this byte of the lock file while
// it waits, so that a process coming to the lock sees that others wait.
// Byte-range locks and the file lock itself do not meet.
constexpr off_t kWaitingByte = 0;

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

[[noreturn]] void raiseBusy() {
    BOOST_THROW_EXCEPTION(CantLockPinCacheException()
                          << tag_comment("PIN cache lock held past the longest wait and not free since"));
}

struct flock waitingByte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kWaitingByte;
    range.l_len = 1;
    return range;
}

// Whether another open file of the lock, in this process or another, waits for it.
bool othersWaiting(int fd) {
    struct flock probe = waitingByte(F_WRLCK);
    // A file system without byte-range locks shows no waiter.
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// This waiter's mark on the waiting byte, for as long as it waits. A mark that
// cannot be made only hides the waiter from newcomers.
class WaitingMark {
public:
    explicit WaitingMark(int fd)
        : m_fd(fd) {
        struct flock mark = waitingByte(F_RDLCK);
        m_made = ::fcntl(m_fd, F_OFD_SETLK, &mark) == 0;
    }
    ~WaitingMark() {
        if (!m_made) return;
        struct flock clear = waitingByte(F_UNLCK);
        ::fcntl(m_fd, F_OFD_SETLK, &clear);
    }
    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;

private:
    int m_fd;
    bool m_made;
};

// Hears every unlock of the lock: the holder touches the lock file (its
// times change), and a holder that dies closes it. Without a watch (no
// inotify, too many watches) a waiter only sleeps.
class UnlockWatch {
public:
    explicit UnlockWatch(const std::string& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        , m_watching(m_fd.get() >= 0 &&
                     ::inotify_add_watch(m_fd.get(), path.c_str(),
                                         IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW) >= 0) {}

    // Sleeps until an unlock is heard or the time is over, and forgets what was heard.
    void sleep(Clock::duration most) {
        if (!m_watching) {
            std::this_thread::sleep_for(most);
            return;
        }
        // Rounded up, so that a remainder under a millisecond is no busy loop.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(most).count();
        pollfd watched{m_fd.get(), POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(ms)) <= 0) return;
        alignas(inotify_event) char events[4096];
        while (::read(m_fd.get(), events, sizeof events) > 0) {}
    }

private:
    FileDescriptor m_fd;
    bool m_watching;
};

}  // namespace

constexpr std::chrono::milliseconds NamedMutex::kLongestWait;

NamedMutex::NamedMutex(const std::string& dir, const std::string& name, std::chrono::milliseconds longestWait)
    : m_path(lockPath(dir, name))
    , m_file(openPrivateFile(m_path, O_RDWR, "PIN cache lock file"))
    , m_longestWait(longestWait) {
    if (m_file.get() < 0) raiseErrno("open PIN cache lock file");
}

bool NamedMutex::tryLock() {
    while (::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) raiseErrno("lock PIN cache");
    }
    return true;
}

bool NamedMutex::waitForLock(Clock::time_point deadline) {
    // Waiters that came first try first: a process that finds others waiting
    // takes its first look after the next unlock.
    const bool othersFirst = othersWaiting(m_file.get());
    if (!othersFirst && tryLock()) return true;
    const WaitingMark waiting(m_file.get());
    UnlockWatch watch(m_path);
    // An unlock between the first look and the watch is not heard: look again.
    if (!othersFirst && tryLock()) return true;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        watch.sleep(std::min<Clock::duration>(kLongestSleep, deadline - now));
        if (tryLock()) return true;
    }
}

void NamedMutex::lock() {
    const auto deadline = Clock::now() + m_longestWait;
    std::unique_lock<std::timed_mutex> threads(m_threads, deadline);
    if (!threads.owns_lock()) raiseTimedOut();
    if (m_busy) {
        if (!tryLock()) raiseBusy();
        m_busy = false;
    } else if (!waitForLock(deadline)) {
        m_busy = true;
        raiseTimedOut();
    }
    // Both locks stay taken until unlock().
    threads.release();
}

void NamedMutex::unlock() {
    std::unique_lock<std::timed_mutex> threads(m_threads, std::adopt_lock);
    if (::flock(m_file.get(), LOCK_UN) != 0) raiseErrno("unlock PIN cache");
    // Wakes the waiters; one that is not woken looks again after its sleep.
    ::futimens(m_file.get(), nullptr);
}
