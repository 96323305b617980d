// A mutex shared by every process of the user through a POSIX named semaphore.
#pragma once

#include <semaphore.h>
#include <string>

#include <boost/noncopyable.hpp>

class NamedMutex : private boost::noncopyable {
public:
    // Opens (creating when absent, owner-only, count 1) the semaphore "/" + name.
    // Failures raise std::system_error.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();

    void lock();
    void unlock();

private:
    sem_t* m_semaphore;
};
