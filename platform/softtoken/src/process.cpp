/*
 * Holds this process's single Process value and its recursive mutex as function-local statics. It
 * hands out session and session-object handles from a counter driven by the clock, and implements
 * the Ctx lookups that every handler uses. A session or login belongs to one token insertion in a
 * slot; a login also belongs to one login epoch. Ctx drops either one the first time it is touched
 * after the slot stops matching, and reports it as invalid or absent. Closing a session removes
 * its session objects and, when it was the slot's last session, the slot's login.
 */
#include "process.h"

#include <time.h>

namespace softtoken {

Process& process() {
    // Built on the first call and shared for the rest of the process; reset empties it between
    // initialisations, but the value itself is never replaced.
    static Process p;
    return p;
}

std::recursive_mutex& processMutex() {
    static std::recursive_mutex m;
    return m;
}

void Process::reset() {
    sessions.clear();
    logins.clear();
    sessionObjects.clear();
}

// Handles grow with the monotonic clock so that a module loaded again in the
// same process never hands out a handle it gave before; never 0 or all-ones.
static CK_ULONG nextHandle(CK_ULONG& last) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds since the monotonic origin: 5 s plus 2,500,000 ns gives 5,002,500.
    CK_ULONG now = static_cast<CK_ULONG>(ts.tv_sec) * 1000000UL + static_cast<CK_ULONG>(ts.tv_nsec) / 1000UL;
    // The larger of one past the last handle and the clock, so two calls within the same
    // microsecond still get two handles, such as 7 and then 8.
    last = std::max(last + 1, now);
    if (last == ~0UL) last = 1;
    return last;
}

CK_SESSION_HANDLE Process::newSessionHandle() {
    static CK_ULONG last = 0;
    return nextHandle(last);
}

CK_OBJECT_HANDLE Process::newSessionObjectHandle() {
    // Session objects live above 2^62, token objects count up from 1.
    static CK_ULONG last = 0;
    // Bit 62 marks a session object: clock value 10 becomes 2^62 + 10, which no token object
    // numbered from 1 reaches.
    return nextHandle(last) | (1UL << 62);
}

void Process::closeSession(CK_SESSION_HANDLE h) {
    auto it = sessions.find(h);
    if (it == sessions.end()) return;
    CK_SLOT_ID slot = it->second.slot;
    sessions.erase(it);
    std::vector<SessionObject> kept;
    for (auto& o : sessionObjects)
        if (o.session != h) kept.push_back(std::move(o));
    sessionObjects.swap(kept);
    // Any other session of this process on the same slot keeps the login alive.
    for (const auto& [handle, s] : sessions)
        if (s.slot == slot) return;
    logins.erase(slot);  // the last session of a token ends the login
}

Slot& Ctx::slot(CK_SLOT_ID id) {
    require(id < st.slots.size(), CKR_SLOT_ID_INVALID);
    return st.slots[id];
}

Slot& Ctx::tokenSlot(CK_SLOT_ID id) {
    Slot& s = slot(id);
    require(s.presence != Presence::Empty, CKR_TOKEN_NOT_PRESENT);
    require(s.presence != Presence::Unrecognised, CKR_TOKEN_NOT_RECOGNIZED);
    return s;
}

Session& Ctx::session(CK_SESSION_HANDLE h) {
    auto it = proc.sessions.find(h);
    require(it != proc.sessions.end(), CKR_SESSION_HANDLE_INVALID);
    Session& s = it->second;
    // Closes the session and fails when the slot is out of range, is no longer present, or holds a
    // later insertion of a token.
    if (s.slot >= st.slots.size() || st.slots[s.slot].presence != Presence::Present ||
        st.slots[s.slot].insertion != s.insertion) {
        proc.closeSession(h);
        fail(CKR_SESSION_HANDLE_INVALID);
    }
    return s;
}

std::optional<CK_USER_TYPE> Ctx::loggedIn(CK_SLOT_ID id) {
    auto it = proc.logins.find(id);
    if (it == proc.logins.end()) return std::nullopt;
    if (id >= st.slots.size() || st.slots[id].presence != Presence::Present ||
        st.slots[id].insertion != it->second.insertion || st.slots[id].token.loginEpoch != it->second.epoch) {
        proc.logins.erase(it);
        return std::nullopt;
    }
    return it->second.user;
}

const MechanismEntry& Ctx::mechanism(CK_SLOT_ID id, CK_MECHANISM_TYPE type) {
    for (const auto& m : slot(id).token.mechanisms)
        if (m.type == type) return m;
    fail(CKR_MECHANISM_INVALID);
}

}  // namespace softtoken
