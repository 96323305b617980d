// The PIN cache: user PINs of tokens kept by serial number in the file
// "pcache" beside the plug-in, shared by every process of the user.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "NamedMutex.h"

class PinCacheBase : private boost::noncopyable {
public:
    virtual ~PinCacheBase() = default;
    // Stores or replaces the PIN of a key (a token serial number).
    virtual void save(const std::string& key, const std::string& pin) = 0;
    virtual boost::optional<std::string> load(const std::string& key) = 0;
    // Drops the entry of a key; true when there was one.
    virtual bool remove(const std::string& key) = 0;
    // Drops the entry of a key only while it holds this PIN (one the token
    // refused), so that a PIN saved since by another process stays; true when
    // it did.
    virtual bool removeIfHolds(const std::string& key, const std::string& pin) = 0;
    // Replaces the PIN of a key that has an entry, whoever saved it; true when
    // there was one. A key without an entry gets none.
    virtual bool replaceIfPresent(const std::string& key, const std::string& pin) = 0;
};

// The file-backed cache. Every call reads the whole file (and rewrites it for
// a change) under the named mutex, shared by the processes and threads of the
// user; no PIN stays in memory between calls.
//
// Errors of its calls: CantLockPinCacheException when the mutex stays taken
// longer than NamedMutex::kLongestWait; CannotSavePinInCacheException when the
// file is of a format version this build does not know (the file is then left
// as it is) and when a change cannot be written (a folder that cannot be
// written to); InternalErrorException when the file is a link or not a
// regular file of this user. A file that cannot be read or parsed reads as
// empty, and the next change replaces it.
class PinCache : public PinCacheBase {
public:
    // Guards the file dir/pcache with the lock file dir/<lockName>.lock.
    // Raises a standard exception (never std::bad_alloc but for want of
    // memory) when the lock cannot be set up (the lock file cannot be opened or
    // created, or is a link or not a regular file of this user) and when
    // dir/pcache is a link or not a regular file of this user; the caller then
    // takes an EmptyPinCache.
    PinCache(const std::string& dir, const std::string& lockName);

    void save(const std::string& key, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
    bool removeIfHolds(const std::string& key, const std::string& pin) override;
    bool replaceIfPresent(const std::string& key, const std::string& pin) override;

private:
    using PinMap = std::map<std::string, std::string>;

    template <typename Access>
    auto locked(Access access) -> decltype(access());
    // Reads the map, lets edit change it and writes it back when edit answers
    // true; answers what edit answered. All under the lock.
    bool change(const std::function<bool(PinMap&)>& edit);

    std::string m_path;
    NamedMutex m_mutex;
};

// Stands in when the file-backed cache cannot be set up: stores nothing.
class EmptyPinCache : public PinCacheBase {
public:
    void save(const std::string& key, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
    bool removeIfHolds(const std::string& key, const std::string& pin) override;
    bool replaceIfPresent(const std::string& key, const std::string& pin) override;
};
