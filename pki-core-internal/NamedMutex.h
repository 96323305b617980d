// A mutex shared by every process of the user and every thread of a process,
// that serves its waiters in the order they came.
//
// The lock is an advisory lock (flock) on a lock file, which the kernel
// releases when its holder dies, so a process killed while holding it blocks
// no other. The queue in front of it is kept in byte-range locks on the same
// file, beyond its end (open file description locks, which the kernel also
// drops with their process), so it needs no shared state that a process
// could leave half written:
// - A waiter's ticket is the time it came, on the system's monotonic clock.
//   While it waits it holds a shared lock on byte kQueue + ticket, and it
//   tries the lock only once no earlier ticket is marked: it waits for those
//   ahead of it and for none that came after it.
// - The holder holds an exclusive lock on byte kHolder + its ticket, so that
//   waiters see who holds the lock without taking it.
// Waiters sleep until something changes: every unlock touches the lock file
// and a process that dies closes it, and the waiters watch both; they also
// look again after a short sleep.
//
// A waiter killed while it waits leaves the queue with its process. A waiter
// stopped while it waits keeps its mark; when the lock stays free for
// kStoppedWaiterPassed with that mark first in line, each process waiting
// behind it passes it, once, and it is served again when it goes on.
//
// A holder that keeps the lock for longer than the longest wait, such as a
// stopped process, keeps its waiters no longer: they answer 101 and, until
// that holder lets go, answer it again at once.
//
// The threads of one process that share a mutex object share its open file
// description, and so its file locks: they take turns in the order they came
// before one of them goes to the queue, and a thread waits for its turn as
// long as the lock changes hands, by the same rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "PrivateFile.h"

class NamedMutex : private boost::noncopyable {
public:
    // The longest a waiter waits while one holder keeps the lock (or, with
    // no holder to be seen, while nothing changes). A holder keeps the lock
    // for one read or rewrite of a small file; one that holds it longer is
    // stopped (a suspended or debugged process), and no caller waits for it
    // for ever.
    static constexpr std::chrono::milliseconds kLongestWait{3000};
    // How long the lock stays free with a waiter first in line that does not
    // take it before those behind it pass that waiter: a waiter that woke up
    // takes it long before, one that was stopped never does. A mutex may be
    // given a longer one (a test that orders waiters on a busy machine).
    static constexpr std::chrono::milliseconds kStoppedWaiterPassed{200};

    // Opens the lock file name + ".lock" in dir, creating it owner-only when
    // absent. The file is never removed: a waiter may hold it open. Raises
    // BadParamsException for a name that is not a plain file name,
    // InternalErrorException when a link or anything but a regular file of this
    // user is there, and std::system_error when the file cannot be opened.
    NamedMutex(const std::string& dir, const std::string& name,
               std::chrono::milliseconds longestWait = kLongestWait,
               std::chrono::milliseconds stoppedWaiterPassed = kStoppedWaiterPassed);

    // Waits for the waiters that came before, and for the holder, until the
    // lock is this caller's; CantLockPinCacheException when one holder keeps
    // it for longer than longestWait. From then on, while that holder keeps
    // it, each lock() answers CantLockPinCacheException at once. Signals do
    // not end the wait. Other failures raise std::system_error.
    void lock();
    // Lets go of the lock the calling thread took, and ends its turn, even
    // when letting go fails (std::system_error). A thread that does not hold
    // the lock, such as one unlocking a second time, changes nothing.
    void unlock();

private:
    using Ticket = off_t;

    // What a waiter sees of the others: the holder's ticket, and the
    // earliest ticket of a waiter ahead of it that it has not passed.
    struct Sight {
        boost::optional<Ticket> holder;
        boost::optional<Ticket> ahead;
        bool operator==(const Sight& other) const { return holder == other.holder && ahead == other.ahead; }
        bool operator!=(const Sight& other) const { return !(*this == other); }
    };

    // Takes the file lock if it is free.
    bool tryLock();
    // Whether the file lock is free, without keeping it.
    bool lockIsFree();
    // Waits in the queue with a ticket of its own until the file lock is
    // taken (true), or one holder kept it for the longest wait (false).
    bool waitForLock();
    Sight look(Ticket mine);
    // The holder's ticket, when a holder shows one.
    boost::optional<Ticket> holder() const;
    // The earliest ticket in [from, to) that another waiter marks and this
    // one has not passed.
    boost::optional<Ticket> firstAhead(Ticket from, Ticket to) const;
    // Marks this process as the holder with its ticket.
    void hold(Ticket ticket);
    // Waits for this thread's turn among the threads of the process: while
    // the thread whose turn it is waits for the lock and sees it change
    // hands, or turns pass, the wait goes on; CantLockPinCacheException when
    // nothing of that happens for the longest wait.
    void takeTurn();
    // Ends the turn of the calling thread; the next thread still waiting
    // takes it.
    void endTurn();
    // The thread whose turn it is saw the lock change hands.
    void progressed();

    // The file lock belongs to the open file description, which the threads of
    // this process share: they take turns, guarded by m_turns.
    std::mutex m_turns;
    std::condition_variable m_turnsMoved;
    uint64_t m_nextTurn = 0;
    uint64_t m_turn = 0;
    // The thread whose turn it is, from when it has it until it ends it.
    std::thread::id m_turnHolder;
    // Turns whose thread stopped waiting for them: passed over.
    std::set<uint64_t> m_leftTurns;
    // Counts what the waiting threads count as the lock moving on.
    uint64_t m_moves = 0;
    std::string m_path;
    PinCacheFiles::FileDescriptor m_file;
    std::chrono::milliseconds m_longestWait;
    std::chrono::milliseconds m_stoppedWaiterPassed;
    // The members below belong to the thread whose turn it is.
    // The holder mark this process made, when it holds the lock.
    boost::optional<Ticket> m_holding;
    // A holder kept the lock for the longest wait (its ticket, or none when
    // it showed none) and has not been seen to let go since.
    bool m_busy = false;
    boost::optional<Ticket> m_keptBy;
    // Waiters this process passed as stopped, by ticket, while they still wait.
    std::set<Ticket> m_passed;
};
