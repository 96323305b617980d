// The PIN cache: user PINs of tokens kept by serial number in the file
// "pcache" beside the plug-in, shared by every process of the user.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "NamedMutex.h"

// What a step run under the cache's lock finds of a key's entry.
struct PinCacheEntry {
    // The PIN the cache holds for the key, if any; never a PIN this process
    // took as refused (see PinCacheBase::update).
    boost::optional<std::string> pin;
    // The cache cannot be read (a file of a version this build does not know,
    // not a regular file of this user): `pin` tells nothing, and no change is
    // written.
    bool unreadable = false;
};

// What a step run under the cache's lock makes of the key's entry.
struct PinCacheChange {
    enum Kind { KEEP, SET, DROP };
    Kind kind;
    std::string pin;  // the PIN that SET stores

    static PinCacheChange keep() { return {KEEP, {}}; }
    static PinCacheChange set(const std::string& pin) { return {SET, pin}; }
    static PinCacheChange drop() { return {DROP, {}}; }
};

using PinCacheStep = std::function<PinCacheChange(const PinCacheEntry&)>;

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
    // it did. When the entry cannot be dropped now, this process takes the
    // PIN as refused (as update does) before the error leaves.
    virtual bool removeIfHolds(const std::string& key, const std::string& pin) = 0;
    // Runs step under the cache's lock with the key's entry and then makes the
    // change it answers, so that what the step does on the token (a change of
    // the PIN, a login with the cached PIN) and the entry change as one step:
    // no other process reads or changes the entry in between. When the lock
    // cannot be had, its error leaves before the step runs; an error of the
    // step leaves with nothing changed. Answers whether the entry is as the
    // step asked: false when the cache could not be read, or the change could
    // not be written. In the latter case this process takes the PIN the step
    // replaced or dropped as refused: while the cache holds it, load and update
    // give none in its place, and the next change this process writes drops it.
    virtual bool update(const std::string& key, const PinCacheStep& step) = 0;
};

// The file-backed cache. Every call reads the whole file (and rewrites it for
// a change) under the named mutex, shared by the processes and threads of the
// user; no PIN stays in memory between calls but those the token refused that
// the file could not be rid of (see PinCacheBase::update).
//
// Errors of its calls: CantLockPinCacheException when one holder keeps the
// mutex longer than its longest wait, and at once while that holder keeps it
// (see NamedMutex); CannotSavePinInCacheException when the file is of a format
// version this build does not know, or a link or not a regular file of this
// user (the file is then left as it is), and when a change cannot be written
// (a folder that cannot be written to, a full disk). A file that cannot be
// read or parsed reads as empty, and the next change replaces it.
class PinCache : public PinCacheBase {
public:
    // Guards the file dir/pcache with the lock file dir/<lockName>.lock.
    // Raises a standard exception (never std::bad_alloc but for want of
    // memory) when the lock cannot be set up (the lock file cannot be opened or
    // created, or is a link or not a regular file of this user) and when
    // dir/pcache is a link or not a regular file of this user; the caller then
    // takes an EmptyPinCache. longestWait bounds the wait for one holder.
    PinCache(const std::string& dir, const std::string& lockName,
             std::chrono::milliseconds longestWait = NamedMutex::kLongestWait);

    void save(const std::string& key, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
    bool removeIfHolds(const std::string& key, const std::string& pin) override;
    bool update(const std::string& key, const PinCacheStep& step) override;

private:
    using PinMap = std::map<std::string, std::string>;

    template <typename Access>
    auto locked(Access access) -> decltype(access());
    // Reads the map, lets edit change it and writes it back when edit answers
    // true; answers what edit answered. All under the lock.
    bool change(const std::function<bool(PinMap&)>& edit);
    // The PIN of the key in a map read under the lock, unless this process
    // took it as refused; refused PINs the map no longer holds are forgotten.
    boost::optional<std::string> visible(const PinMap& pins, const std::string& key);
    // Drops the entries that hold a PIN this process took as refused: a PIN
    // the token refused leaves with the next change this process writes.
    bool dropRefused(PinMap& pins);
    void takeAsRefused(const std::string& key, const std::string& pin);
    void takeAsGood(const std::string& key, const std::string& pin);

    std::string m_path;
    NamedMutex m_mutex;
    // PINs the token refused that the file could not be rid of, by key: kept
    // in this process only, so that no PIN the token refused is tried again.
    std::mutex m_refusedGuard;
    std::map<std::string, std::set<std::string>> m_refused;
};

// Stands in when the file-backed cache cannot be set up: stores nothing.
class EmptyPinCache : public PinCacheBase {
public:
    void save(const std::string& key, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
    bool removeIfHolds(const std::string& key, const std::string& pin) override;
    // Runs the step with no entry; answers false for a PIN the step would store.
    bool update(const std::string& key, const PinCacheStep& step) override;
};
