#include "PinCache.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <new>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "Exception.h"
#include "PrivateFile.h"

namespace {

using namespace PinCacheFiles;
using PinMap = std::map<std::string, std::string>;

const int kVersion = 1;
const char kFileName[] = "pcache";

// Scramble table: the stored PIN is the PIN XOR the serial number XOR this.
const unsigned char kMask[32] = {
    0x5a, 0xfc, 0x95, 0xe8, 0x7c, 0x13, 0xf8, 0xbe, 0x5c, 0xf6, 0x95, 0x5d, 0x58, 0x88, 0x45, 0x75,
    0x9a, 0x41, 0x18, 0x89, 0xec, 0xe0, 0xdb, 0xce, 0x3f, 0x2d, 0x4f, 0x86, 0x3e, 0xbb, 0xb4, 0x67,
};

const char kFileWhat[] = "PIN cache file";

// The same step turns clear PINs into stored ones and back.
void scramble(PinMap& pins) {
    for (auto& [key, pin] : pins) {
        for (std::size_t i = 0; i < pin.size(); ++i)
            pin[i] = static_cast<char>(pin[i] ^ key[i % key.size()] ^ kMask[i % sizeof kMask]);
    }
}

std::string readFile(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            content.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return content;
        else if (errno != EINTR)
            raiseErrno("read PIN cache");
    }
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            raiseErrno("write PIN cache");
        }
        done += static_cast<std::size_t>(n);
    }
}

const char kClosingTag[] = "</boost_serialization>";

// Whether the text from `at` on is the archive's closing tag alone, with white
// space around it.
bool onlyClosingTagFrom(const std::string& content, std::streamoff at) {
    if (at < 0) return false;
    const char* const space = " \t\r\n";
    const std::size_t tag = content.find_first_not_of(space, static_cast<std::size_t>(at));
    if (tag == std::string::npos || content.compare(tag, sizeof kClosingTag - 1, kClosingTag) != 0)
        return false;
    return content.find_first_not_of(space, tag + sizeof kClosingTag - 1) == std::string::npos;
}

[[noreturn]] void raiseUnknownVersion() {
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                          << tag_comment("Unsupported version of cache file"));
}

// A link, a folder or a file of another user in the cache file's place: the
// cache cannot be used, and what is there is left alone.
[[noreturn]] void raiseNotACacheFile() {
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << tag_comment(notAPrivateFile(kFileWhat)));
}

// The map an archive's text holds, still scrambled. Raises the archive's
// exceptions for a text that is not such an archive.
PinMap parseCache(const std::string& content) {
    std::istringstream stream(content);
    PinMap pins;
    boost::archive::xml_iarchive archive(stream, 0);
    // The two top-level elements are read in order; their names are not checked.
    int version = 0;
    archive >> boost::serialization::make_nvp("kVersion", version);
    if (version != kVersion) raiseUnknownVersion();
    archive >> boost::serialization::make_nvp("pins", pins);
    // The archive reads its closing tag when it is destroyed, without an
    // exception in flight, and aborts the process when that fails: anything
    // but the tag is reported here, so that the archive skips it.
    if (!onlyClosingTagFrom(content, stream.tellg()))
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    return pins;
}

// Reads the cache file. A missing or empty file is an empty map, and so is a
// damaged one (cut off, overwritten) or one that cannot be read: it keeps no
// token from being used, and the next change replaces it. A file of a format
// version this build does not know, and a link or anything but a regular file
// of this user in its place, raise CannotSavePinInCacheException.
PinMap readCache(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) raiseNotACacheFile();
        return {};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) raiseErrno("stat PIN cache");
    if (!isPrivateFile(st)) raiseNotACacheFile();

    std::string content;
    try {
        content = readFile(fd.get());
    } catch (const std::system_error&) {
        return {};
    }
    if (content.empty()) return {};

    PinMap pins;
    try {
        pins = parseCache(content);
    } catch (const Exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    // An entry without a key cannot be unscrambled; keys we write are never empty.
    pins.erase(std::string());
    scramble(pins);
    return pins;
}

// Writes the map (scrambling it in place) to a private temporary file and
// renames it over the cache file, so a failed write leaves the old file whole.
// Only called under the lock: the temporary file has a fixed name, so a writer
// killed before its rename leaves one stray file, which the next writer replaces.
void writeCache(const std::string& path, PinMap& pins) {
    scramble(pins);
    std::ostringstream stream;
    {
        // The header carries the serialization library's archive version
        // (18 for Boost 1.74); readers accept that version and older ones.
        boost::archive::xml_oarchive archive(stream, 0);
        archive << boost::serialization::make_nvp("kVersion", kVersion);
        archive << boost::serialization::make_nvp("pins", pins);
    }
    const std::string content = stream.str();

    const std::string temp = path + ".new";
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) raiseErrno("remove stray PIN cache");
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) raiseErrno("create PIN cache");
    try {
        writeAll(fd.get(), content);
        if (::fsync(fd.get()) != 0) raiseErrno("sync PIN cache");
        fd.close();
        if (::rename(temp.c_str(), path.c_str()) != 0) raiseErrno("replace PIN cache");
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace

PinCache::PinCache(const std::string& dir, const std::string& lockName, std::chrono::milliseconds longestWait)
    : m_path(dir + "/" + kFileName)
    , m_mutex(dir, lockName, longestWait) {
    // Create the file empty when missing. A folder that does not allow it is no
    // failure: a missing file reads empty.
    openPrivateFile(m_path, O_WRONLY | O_APPEND, kFileWhat);
}

template <typename Access>
auto PinCache::locked(Access access) -> decltype(access()) {
    m_mutex.lock();
    // Unlocked once, however the access or the unlock goes: each unlock ends
    // this thread's turn among the threads of the process (see NamedMutex).
    // A failed access leaves with its own error, a failed unlock with its.
    auto result = [&] {
        try {
            return access();
        } catch (...) {
            try {
                m_mutex.unlock();
            } catch (...) {}
            throw;
        }
    }();
    m_mutex.unlock();
    return result;
}

bool PinCache::change(const std::function<bool(PinMap&)>& edit) {
    return locked([&] {
        PinMap pins = readCache(m_path);
        if (!edit(pins)) return false;
        dropRefused(pins);
        try {
            writeCache(m_path, pins);
        } catch (const std::system_error& error) {
            // A folder that cannot be written to, a full disk: the file is as it was.
            BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << tag_comment(error.what()));
        }
        return true;
    });
}

boost::optional<std::string> PinCache::visible(const PinMap& pins, const std::string& key) {
    const auto entry = pins.find(key);
    const boost::optional<std::string> held =
        entry == pins.end() ? boost::none : boost::make_optional(entry->second);
    const std::lock_guard<std::mutex> guard(m_refusedGuard);
    const auto refused = m_refused.find(key);
    if (refused == m_refused.end()) return held;
    // A refused PIN that the file no longer holds has nothing left to hide.
    const bool hidden = held && refused->second.count(*held) != 0;
    if (!hidden) {
        m_refused.erase(refused);
        return held;
    }
    refused->second = {*held};
    return boost::none;
}

bool PinCache::dropRefused(PinMap& pins) {
    const std::lock_guard<std::mutex> guard(m_refusedGuard);
    bool dropped = false;
    for (const auto& [key, refused] : m_refused) {
        const auto entry = pins.find(key);
        if (entry != pins.end() && refused.count(entry->second) != 0) {
            pins.erase(entry);
            dropped = true;
        }
    }
    return dropped;
}

void PinCache::takeAsRefused(const std::string& key, const std::string& pin) {
    const std::lock_guard<std::mutex> guard(m_refusedGuard);
    m_refused[key].insert(pin);
}

void PinCache::takeAsGood(const std::string& key, const std::string& pin) {
    const std::lock_guard<std::mutex> guard(m_refusedGuard);
    const auto refused = m_refused.find(key);
    if (refused == m_refused.end()) return;
    refused->second.erase(pin);
    if (refused->second.empty()) m_refused.erase(refused);
}

void PinCache::save(const std::string& key, const std::string& pin) {
    if (key.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Empty PIN cache key"));
    // Saved after a login that the token accepted: no longer refused here.
    takeAsGood(key, pin);
    change([&](PinMap& pins) {
        pins[key] = pin;
        return true;
    });
}

boost::optional<std::string> PinCache::load(const std::string& key) {
    return locked([&] { return visible(readCache(m_path), key); });
}

bool PinCache::remove(const std::string& key) {
    return change([&](PinMap& pins) { return pins.erase(key) != 0; });
}

bool PinCache::removeIfHolds(const std::string& key, const std::string& pin) {
    try {
        return change([&](PinMap& pins) {
            const auto it = pins.find(key);
            if (it == pins.end() || it->second != pin) return false;
            pins.erase(it);
            return true;
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        takeAsRefused(key, pin);
        throw;
    }
}

bool PinCache::update(const std::string& key, const PinCacheStep& step) {
    return locked([&] {
        PinCacheEntry entry;
        PinMap pins;
        try {
            pins = readCache(m_path);
            entry.pin = visible(pins, key);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            entry.unreadable = true;
        }
        const PinCacheChange asked = step(entry);
        if (entry.unreadable) return asked.kind == PinCacheChange::KEEP;

        const auto held = pins.find(key);
        const boost::optional<std::string> replaced =
            held == pins.end() ? boost::none : boost::make_optional(held->second);
        bool changed = dropRefused(pins);
        if (asked.kind == PinCacheChange::SET) {
            changed |= replaced != asked.pin;
            pins[key] = asked.pin;
        } else if (asked.kind == PinCacheChange::DROP) {
            changed |= pins.erase(key) != 0;
        }
        if (!changed) return true;
        try {
            writeCache(m_path, pins);
        } catch (const std::system_error&) {
            // A folder that cannot be written to, a full disk: the file is as it
            // was, and the PIN it keeps for the key is refused here.
            if (asked.kind != PinCacheChange::KEEP && replaced && replaced != asked.pin)
                takeAsRefused(key, *replaced);
            return asked.kind == PinCacheChange::KEEP;
        }
        if (asked.kind == PinCacheChange::SET) takeAsGood(key, asked.pin);
        return true;
    });
}

void EmptyPinCache::save(const std::string&, const std::string&) {
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&) {
    return boost::none;
}

bool EmptyPinCache::remove(const std::string&) {
    return false;
}

bool EmptyPinCache::removeIfHolds(const std::string&, const std::string&) {
    return false;
}

bool EmptyPinCache::update(const std::string&, const PinCacheStep& step) {
    return step(PinCacheEntry()).kind != PinCacheChange::SET;
}
