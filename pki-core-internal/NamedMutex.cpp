#include "NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace {

[[noreturn]] void raiseErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name) {
    const std::string semName = "/" + name;
    // Owner-only: another user must not be able to take or post our lock.
    m_semaphore = sem_open(semName.c_str(), O_CREAT, 0600, 1);
    if (m_semaphore == SEM_FAILED) raiseErrno("sem_open");
}

NamedMutex::~NamedMutex() {
    // The name is never removed: other processes of the user share it.
    sem_close(m_semaphore);
}

void NamedMutex::lock() {
    // A wait interrupted by a signal is not a failure: wait again.
    while (sem_wait(m_semaphore) != 0) {
        if (errno != EINTR) raiseErrno("sem_wait");
    }
}

void NamedMutex::unlock() {
    if (sem_post(m_semaphore) != 0) raiseErrno("sem_post");
}
