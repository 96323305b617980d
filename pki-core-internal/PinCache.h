// The PIN cache: user PINs of tokens kept by serial number in the file
// "pcache" beside the plug-in, shared by every process of the user.
#pragma once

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
};

// The file-backed cache. Every call reads the whole file (and rewrites it for
// a change) under the named mutex, shared by the processes and threads of the
// user; no PIN stays in memory between calls.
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

private:
    template <typename Access>
    auto locked(Access access) -> decltype(access());

    std::string m_path;
    NamedMutex m_mutex;
};

// Stands in when the file-backed cache cannot be set up: stores nothing.
class EmptyPinCache : public PinCacheBase {
public:
    void save(const std::string& key, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
};
