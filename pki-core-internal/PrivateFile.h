// Files of the PIN cache: the cache file and its lock file hold or guard PINs,
// so only regular files of this user are used, never through a symbolic link.
#pragma once

#include <string>
#include <sys/stat.h>

namespace PinCacheFiles {

// Raises std::system_error with the current errno.
[[noreturn]] void raiseErrno(const std::string& what);

// Raises InternalErrorException: what (naming the file) is not a regular file
// of this user.
[[noreturn]] void refuseFile(const char* what);

// The text that refuses what (naming the file) as not a regular file of this user.
std::string notAPrivateFile(const char* what);

// Whether st is a regular file of this user.
bool isPrivateFile(const struct stat& st);

// Raises InternalErrorException unless st is a regular file of this user;
// what names the file in the comment.
void checkPrivateFile(const struct stat& st, const char* what);

// An owned file descriptor, closed when the holder goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(other.m_fd) {
        other.m_fd = -1;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;

    int get() const { return m_fd; }
    // Closes now, reporting the error a deferred write may surface here.
    void close();

private:
    int m_fd;
};

// Opens path with flags, creating it owner-only when missing, and never
// through a symbolic link. Whatever is already there must pass
// checkPrivateFile, and a file of ours is made owner-only. When the file
// cannot be opened the descriptor is -1 and errno tells why.
FileDescriptor openPrivateFile(const std::string& path, int flags, const char* what);

}  // namespace PinCacheFiles
