#include "NamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "Exception.h"
#include "Util.h"

namespace {

using namespace PinCacheFiles;
using Clock = std::chrono::steady_clock;

// The longest a waiter sleeps between two looks at the lock when it hears
// nothing: a holder of an older version that does not touch the file at
// unlock, a waiter that cannot watch the file, or one that stopped.
constexpr std::chrono::milliseconds kLongestSleep{20};

// Byte ranges of the lock file, all beyond its end: byte 0 is left to the
// waiting mark of earlier versions; then one byte per ticket for the queue,
// then one byte per ticket for the holder. Tickets are nanoseconds of the
// monotonic clock, which fit the range for 73 years of uptime. Byte-range
// locks and the file lock itself do not meet.
constexpr off_t kTickets = off_t(1) << 61;
constexpr off_t kQueue = 1;
constexpr off_t kHolder = kQueue + kTickets;

std::string lockPath(const std::string& dir, const std::string& name) {
    // The name must not lead out of the folder.
    if (name.empty() || name.find('/') != std::string::npos)
        BOOST_THROW_EXCEPTION(BadParamsException("PIN cache lock name is not a file name"));
    return dir + "/" + name + ".lock";
}

[[noreturn]] void raiseTimedOut() {
    BOOST_THROW_EXCEPTION(CantLockPinCacheException()
                          << tag_comment("PIN cache lock kept by its holder past the longest wait"));
}

[[noreturn]] void raiseBusy() {
    BOOST_THROW_EXCEPTION(CantLockPinCacheException() << tag_comment(
                              "PIN cache lock still kept by the holder that kept it past the longest wait"));
}

// The time a waiter comes, the same clock for every process of the system.
off_t arrival() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const off_t nanoseconds = static_cast<off_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return std::min(nanoseconds, kTickets - 1);
}

struct flock byteRange(short type, off_t start, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// Sets or clears a byte-range lock of this open file without waiting.
bool setRange(int fd, short type, off_t start, off_t length) {
    struct flock range = byteRange(type, start, length);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// The start of a byte-range lock that another open file of the lock file
// holds in [start, start + length), if any. A file system without byte-range
// locks shows none: the waiters then only race for the lock.
boost::optional<off_t> lockedIn(int fd, off_t start, off_t length) {
    if (length <= 0) return boost::none;
    struct flock probe = byteRange(F_WRLCK, start, length);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return boost::none;
    return std::max(probe.l_start, start);
}

// Tells the waiters that something changed: they watch the file's times.
void wakeWaiters(int fd) {
    ::futimens(fd, nullptr);
}

// A waiter's place in the queue, for as long as it waits. A mark that cannot
// be made only leaves the waiter out of the order.
class QueueMark {
public:
    QueueMark(int fd, off_t ticket)
        : m_fd(fd)
        , m_ticket(ticket)
        , m_made(setRange(fd, F_RDLCK, kQueue + ticket, 1)) {}
    ~QueueMark() { leave(); }
    QueueMark(const QueueMark&) = delete;
    QueueMark& operator=(const QueueMark&) = delete;

    void leave() {
        if (m_made) setRange(m_fd, F_UNLCK, kQueue + m_ticket, 1);
        m_made = false;
    }

private:
    int m_fd;
    off_t m_ticket;
    bool m_made;
};

// Hears every unlock of the lock: the holder touches the lock file (its
// times change), and a holder or waiter that dies closes it. Without a watch
// (no inotify, too many watches) a waiter only sleeps.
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
constexpr std::chrono::milliseconds NamedMutex::kStoppedWaiterPassed;

NamedMutex::NamedMutex(const std::string& dir, const std::string& name, std::chrono::milliseconds longestWait,
                       std::chrono::milliseconds stoppedWaiterPassed)
    : m_path(lockPath(dir, name))
    , m_file(openPrivateFile(m_path, O_RDWR, "PIN cache lock file"))
    , m_longestWait(longestWait)
    , m_stoppedWaiterPassed(stoppedWaiterPassed) {
    if (m_file.get() < 0) raiseErrno("open PIN cache lock file");
}

bool NamedMutex::tryLock() {
    while (::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) raiseErrno("lock PIN cache");
    }
    return true;
}

bool NamedMutex::lockIsFree() {
    if (!tryLock()) return false;
    if (::flock(m_file.get(), LOCK_UN) != 0) raiseErrno("unlock PIN cache");
    // A waiter that looked meanwhile found it taken: it looks again.
    wakeWaiters(m_file.get());
    return true;
}

void NamedMutex::hold(Ticket ticket) {
    // Without the mark the holder is only unseen: waiters then wait for what
    // they can see change.
    if (setRange(m_file.get(), F_WRLCK, kHolder + ticket, 1)) m_holding = ticket;
}

boost::optional<NamedMutex::Ticket> NamedMutex::holder() const {
    const auto mark = lockedIn(m_file.get(), kHolder, kTickets);
    if (!mark) return boost::none;
    return *mark - kHolder;
}

boost::optional<NamedMutex::Ticket> NamedMutex::firstAhead(Ticket from, Ticket to) const {
    // The kernel answers any mark of the range: the earliest is looked for
    // before it, and passed marks are looked past.
    while (from < to) {
        const auto mark = lockedIn(m_file.get(), kQueue + from, to - from);
        if (!mark) return boost::none;
        const Ticket ticket = *mark - kQueue;
        if (const auto earlier = firstAhead(from, ticket)) return earlier;
        if (m_passed.count(ticket) == 0) return ticket;
        from = ticket + 1;
    }
    return boost::none;
}

NamedMutex::Sight NamedMutex::look(Ticket mine) {
    Sight sight;
    sight.holder = holder();
    // While a holder is seen, those ahead wait for it too.
    if (!sight.holder) sight.ahead = firstAhead(0, mine);
    return sight;
}

bool NamedMutex::waitForLock() {
    // A waiter this process passed that no longer waits is forgotten.
    for (auto passed = m_passed.begin(); passed != m_passed.end();)
        passed = lockedIn(m_file.get(), kQueue + *passed, 1) ? std::next(passed) : m_passed.erase(passed);

    const Ticket mine = arrival();
    QueueMark queued(m_file.get(), mine);
    Sight seen = look(mine);
    if (!seen.holder && !seen.ahead && tryLock()) {
        hold(mine);
        return true;
    }
    UnlockWatch watch(m_path);
    // What changed between the first look and the watch is not heard: the
    // loop looks again before it sleeps.
    auto since = Clock::now();
    for (;;) {
        // A waiter may be held up (stopped, or without the processor) at any
        // point: a look is judged by the time before it, and a change it saw
        // counts from the time after it, so that waits are never cut short
        // and the waiter never gives up on a holder that let go meanwhile.
        const auto at = Clock::now();
        const Sight now = look(mine);
        if (!now.holder && !now.ahead && tryLock()) {
            hold(mine);
            return true;
        }
        if (now != seen) {
            // The lock changed hands, or the queue ahead moved.
            seen = now;
            since = Clock::now();
            progressed();
        } else if (seen.ahead && at - since >= m_stoppedWaiterPassed && lockIsFree()) {
            // The lock stayed free with that waiter first in line: stopped.
            // (Held by a holder that shows no mark, it is that one's turn.)
            m_passed.insert(*seen.ahead);
            continue;
        }
        if (at - since >= m_longestWait) {
            // One holder kept the lock (or, with none seen, nothing changed).
            m_keptBy = seen.holder;
            queued.leave();
            wakeWaiters(m_file.get());
            return false;
        }
        auto sleep = since + m_longestWait - at;
        if (seen.ahead && at - since < m_stoppedWaiterPassed) sleep = since + m_stoppedWaiterPassed - at;
        watch.sleep(std::min<Clock::duration>(kLongestSleep, sleep));
    }
}

void NamedMutex::takeTurn() {
    std::unique_lock<std::mutex> turns(m_turns);
    const uint64_t mine = m_nextTurn++;
    uint64_t moves = m_moves;
    auto since = Clock::now();
    while (m_turn != mine) {
        m_turnsMoved.wait_until(turns, since + m_longestWait);
        if (m_turn == mine) break;
        if (m_moves != moves) {
            moves = m_moves;
            since = Clock::now();
        } else if (Clock::now() - since >= m_longestWait) {
            m_leftTurns.insert(mine);
            raiseTimedOut();
        }
    }
    m_turnHolder = std::this_thread::get_id();
}

void NamedMutex::endTurn() {
    {
        std::lock_guard<std::mutex> turns(m_turns);
        m_turnHolder = std::thread::id();
        ++m_turn;
        while (m_leftTurns.erase(m_turn) != 0) ++m_turn;
        ++m_moves;
    }
    m_turnsMoved.notify_all();
}

void NamedMutex::progressed() {
    {
        std::lock_guard<std::mutex> turns(m_turns);
        ++m_moves;
    }
    m_turnsMoved.notify_all();
}

void NamedMutex::lock() {
    takeTurn();
    // The turn and the lock stay taken until unlock(); a lock refused ends the turn.
    const ScopeFail turnEnd([this] { endTurn(); });
    if (m_busy && holder() == m_keptBy) {
        // The holder that kept the lock past the longest wait: answered at
        // once while it keeps it. One that showed no mark is looked for once.
        if (m_keptBy || !tryLock()) raiseBusy();
        m_busy = false;
        hold(arrival());
    } else {
        m_busy = false;
        if (!waitForLock()) {
            m_busy = true;
            raiseTimedOut();
        }
    }
}

void NamedMutex::unlock() {
    // Only the thread whose turn it is holds the lock. Any other would let go
    // of the lock that thread took and end its turn, so that a thread after it
    // waits for a turn that never comes.
    {
        std::lock_guard<std::mutex> turns(m_turns);
        if (m_turnHolder != std::this_thread::get_id()) return;
    }
    // The turn ends however the unlocking goes.
    const ScopeExit turnEnd([this] { endTurn(); });
    if (m_holding) setRange(m_file.get(), F_UNLCK, kHolder + *m_holding, 1);
    m_holding = boost::none;
    if (::flock(m_file.get(), LOCK_UN) != 0) raiseErrno("unlock PIN cache");
    // Wakes the waiters; one that is not woken looks again after its sleep.
    wakeWaiters(m_file.get());
}
