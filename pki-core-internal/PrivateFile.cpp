#include "PrivateFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "Exception.h"

namespace PinCacheFiles {

void raiseErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string notAPrivateFile(const char* what) {
    return std::string(what) + " is not a regular file of this user";
}

void refuseFile(const char* what) {
    BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment(notAPrivateFile(what)));
}

bool isPrivateFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

void checkPrivateFile(const struct stat& st, const char* what) {
    if (!isPrivateFile(st)) refuseFile(what);
}

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

void FileDescriptor::close() {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) raiseErrno("close");
}

FileDescriptor openPrivateFile(const std::string& path, int flags, const char* what) {
    FileDescriptor fd(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int openError = errno;
    struct stat st;
    // A failed open may have met a link or a file of another user: refuse those.
    if (fd.get() >= 0 ? ::fstat(fd.get(), &st) == 0 : ::lstat(path.c_str(), &st) == 0) {
        checkPrivateFile(st, what);
        // A file left readable by others by an earlier version becomes owner-only.
        if (fd.get() >= 0) ::fchmod(fd.get(), 0600);
    }
    errno = openError;
    return fd;
}

}  // namespace PinCacheFiles
