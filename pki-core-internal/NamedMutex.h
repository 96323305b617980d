// A mutex shared by every process of the user and every thread of a process:
// an advisory lock on a lock file, which the kernel releases when its holder
// dies, so a process killed while holding it blocks no other.
//
// A waiter sleeps until a holder lets go, not for fixed pauses: every unlock
// touches the lock file, and the waiters watch it. A process that comes to
// the lock while others wait for it lets them try first, so that a process
// taking the lock again and again starves no waiter.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>

#include "PrivateFile.h"

class NamedMutex : private boost::noncopyable {
public:
    // The longest lock() waits for another holder. A holder keeps the lock for
    // one read or rewrite of a small file; one that holds it longer is stopped
    // (a suspended or debugged process), and no caller waits for it for ever.
    static constexpr std::chrono::milliseconds kLongestWait{3000};

    // Opens the lock file name + ".lock" in dir, creating it owner-only when
    // absent. The file is never removed: a waiter may hold it open. Raises
    // BadParamsException for a name that is not a plain file name,
    // InternalErrorException when a link or anything but a regular file of this
    // user is there, and std::system_error when the file cannot be opened.
    NamedMutex(const std::string& dir, const std::string& name,
               std::chrono::milliseconds longestWait = kLongestWait);

    // Waits while another holder has the lock, longestWait at most;
    // CantLockPinCacheException when the lock is still taken then. From then
    // on the lock counts as busy: each lock() looks once, without waiting, and
    // answers CantLockPinCacheException at once while it is taken, until it is
    // found free. Signals do not end the wait. Other failures raise
    // std::system_error.
    void lock();
    void unlock();

private:
    // Takes the file lock if it is free.
    bool tryLock();
    // Waits for the file lock until the deadline; false when it is still taken.
    bool waitForLock(std::chrono::steady_clock::time_point deadline);

    // The file lock belongs to the open file description, which the threads of
    // this process share: they exclude each other here first.
    std::timed_mutex m_threads;
    std::string m_path;
    PinCacheFiles::FileDescriptor m_file;
    std::chrono::milliseconds m_longestWait;
    // A wait ran out and the lock has not been found free since. Guarded by m_threads.
    bool m_busy = false;
};
