#include "NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "Exception.h"

namespace {

using namespace PinCacheFiles;

std::string lockPath(const std::string& dir, const std::string& name) {
    // The name must not lead out of the folder.
    if (name.empty() || name.find('/') != std::string::npos)
        BOOST_THROW_EXCEPTION(BadParamsException("PIN cache lock name is not a file name"));
    return dir + "/" + name + ".lock";
}

}  // namespace

NamedMutex::NamedMutex(const std::string& dir, const std::string& name)
    : m_file(openPrivateFile(lockPath(dir, name), O_RDWR, "PIN cache lock file")) {
    if (m_file.get() < 0) raiseErrno("open PIN cache lock file");
}

void NamedMutex::lock() {
    std::unique_lock<std::mutex> threads(m_threads);
    while (::flock(m_file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) raiseErrno("lock PIN cache");
    }
    // Both locks stay taken until unlock().
    threads.release();
}

void NamedMutex::unlock() {
    std::unique_lock<std::mutex> threads(m_threads, std::adopt_lock);
    if (::flock(m_file.get(), LOCK_UN) != 0) raiseErrno("unlock PIN cache");
}
