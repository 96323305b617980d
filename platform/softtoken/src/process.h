// Per-process side of the token: whether the module is initialised, the
// sessions and their active operations, the logins and the session objects.
// Also the call context handed to every handler: the process plus the locked
// shared state.
#pragma once

#include "state.h"

#include <st_crypto.h>

#include <memory>
#include <mutex>
#include <optional>

namespace softtoken {

struct SignOp {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    bool withoutConfirmation = false;
};

struct DecryptOp {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
};

struct FindOp {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> handles;
    size_t pos = 0;
};

struct Session {
    CK_SLOT_ID slot = 0;
    CK_ULONG insertion = 0;
    CK_FLAGS flags = 0;
    SignOp sign;
    DecryptOp decrypt;
    FindOp find;
    std::unique_ptr<crypto::Digest> digest;
};

struct Login {
    CK_USER_TYPE user = CKU_USER;
    CK_ULONG epoch = 0;
    CK_ULONG insertion = 0;
};

struct SessionObject {
    StoredObject obj;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
};

struct Process {
    bool initialized = false;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::map<CK_SLOT_ID, Login> logins;
    std::vector<SessionObject> sessionObjects;
    CK_ULONG eventCursor = 0;

    // Forgets sessions, logins and session objects (finalisation, another state folder).
    void reset();
    // Another state folder: other tokens; events count from its present end.
    void switchFolder(const State& st) {
        reset();
        eventCursor = st.nextEventSeq;
    }
    CK_SESSION_HANDLE newSessionHandle();
    CK_OBJECT_HANDLE newSessionObjectHandle();
    void closeSession(CK_SESSION_HANDLE h);
};

Process& process();
std::recursive_mutex& processMutex();

// What one call works on: this process and the locked shared state.
struct Ctx {
    Process& proc;
    StateLock& lock;
    State& st;

    void changed() { lock.markDirty(); }
    // A slot by id (CKR_SLOT_ID_INVALID).
    Slot& slot(CK_SLOT_ID id);
    // A slot holding a usable token (CKR_TOKEN_NOT_PRESENT / CKR_TOKEN_NOT_RECOGNIZED).
    Slot& tokenSlot(CK_SLOT_ID id);
    // A live session (CKR_SESSION_HANDLE_INVALID; a session whose token went away is dropped).
    Session& session(CK_SESSION_HANDLE h);
    Token& token(const Session& s) { return st.slots[s.slot].token; }
    // The valid login of this process on the slot, if any.
    std::optional<CK_USER_TYPE> loggedIn(CK_SLOT_ID id);
    bool userLoggedIn(CK_SLOT_ID id) { return loggedIn(id) == CKU_USER; }
    // The slot's entry for a mechanism (CKR_MECHANISM_INVALID when the token does not list it).
    const MechanismEntry& mechanism(CK_SLOT_ID id, CK_MECHANISM_TYPE type);
};

}  // namespace softtoken
