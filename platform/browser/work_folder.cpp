/*
 * Confines page file access to one folder. The constructor makes the folder if needed, opens it
 * and keeps its descriptor. read and write then resolve names relative to that descriptor with
 * openat and renameat, so no path is built from the folder's name afterwards. Every name passes
 * validName first, and O_NOFOLLOW refuses links. A write goes to a dot-prefixed temporary beside
 * the target and is then renamed over it.
 */
#include "work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "plugin_folder.h"

namespace Browser {
namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw std::runtime_error(name + ": " + why);
}

[[noreturn]] void systemError(const std::string& name) {
    refuse(name, std::strerror(errno));
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

void requireValid(const std::string& name) {
    if (!WorkFolder::validName(name)) refuse(name, "not a plain file name of the work folder");
}

}  // namespace

WorkFolder::WorkFolder(const std::string& path) {
    makeFolder(path);
    m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) systemError(path);
}

WorkFolder::~WorkFolder() {
    if (m_fd >= 0) close(m_fd);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

// Swapping hands this object's old descriptor to other, whose destructor closes it.
WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
}

bool WorkFolder::validName(const std::string& name) {
    // A leading '.' rejects "." and ".." as well as the ".writing-" temporaries. For example,
    // "a/b" fails at '/', and a name of 129 characters fails on length while 128 passes.
    if (name.empty() || name.size() > maxNameLength || name[0] == '.') return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::string WorkFolder::read(const std::string& name) const {
    requireValid(name);
    if (!isOpen()) refuse(name, "no work folder");
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat rejects it as not
    // regular.
    Descriptor file{openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) systemError(name);
    struct stat info;
    if (fstat(file.fd, &info) != 0) systemError(name);
    if (!S_ISREG(info.st_mode)) refuse(name, "not a regular file");
    if (static_cast<std::size_t>(info.st_size) > maxFileSize) refuse(name, "too large");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) systemError(name);
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The size is checked again while reading because the file can grow after fstat. Reading
        // stops as soon as it passes maxFileSize.
        if (bytes.size() > maxFileSize) refuse(name, "too large");
    }
    return bytes;
}

void WorkFolder::write(const std::string& name, const std::string& bytes) const {
    requireValid(name);
    if (!isOpen()) refuse(name, "no work folder");
    if (bytes.size() > maxFileSize) refuse(name, "too large");
    // A name a page cannot give ('.' first), replaced by the rename.
    const std::string temporary = ".writing-" + name;
    {
        Descriptor file{
            openat(m_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        // Errors are reported under the page's name, not the temporary's.
        if (file.fd < 0) systemError(name);
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                // A failed write or rename removes the partial temporary, so no stale dot-file is
                // left in the folder.
                unlinkat(m_fd, temporary.c_str(), 0);
                systemError(name);
            }
            done += static_cast<std::size_t>(put);
        }
    }
    // rename replaces a link of that name itself, never what it points to.
    if (renameat(m_fd, temporary.c_str(), m_fd, name.c_str()) != 0) {
        unlinkat(m_fd, temporary.c_str(), 0);
        systemError(name);
    }
}

}  // namespace Browser
