// Slots, tokens, sessions and login: the token library's picture of the
// module's slots, one read-write session per slot and its login state.

#include "libp11-int.h"

#include <algorithm>
#include <iterator>

namespace {

void releaseToken(PKCS11_TOKEN* token) {
    if (token == nullptr) return;
    pkcs11_destroy_token_caches(token);
    OPENSSL_free(token->label);
    OPENSSL_free(token->manufacturer);
    OPENSSL_free(token->model);
    OPENSSL_free(token->serialnr);
    OPENSSL_free(token->_private);
    std::memset(token, 0, sizeof *token);
}

// Token flag bytes in record order, with the CK_TOKEN_INFO flag each mirrors.
struct TokenFlag {
    unsigned char PKCS11_TOKEN::*field;
    CK_FLAGS flag;
};
const TokenFlag kTokenFlags[] = {
    {&PKCS11_TOKEN::initialized, CKF_TOKEN_INITIALIZED},
    {&PKCS11_TOKEN::loginRequired, CKF_LOGIN_REQUIRED},
    {&PKCS11_TOKEN::secureLogin, CKF_PROTECTED_AUTHENTICATION_PATH},
    {&PKCS11_TOKEN::userPinSet, CKF_USER_PIN_INITIALIZED},
    {&PKCS11_TOKEN::readOnly, CKF_WRITE_PROTECTED},
    {&PKCS11_TOKEN::hasRng, CKF_RNG},
    {&PKCS11_TOKEN::userPinCountLow, CKF_USER_PIN_COUNT_LOW},
    {&PKCS11_TOKEN::userPinFinalTry, CKF_USER_PIN_FINAL_TRY},
    {&PKCS11_TOKEN::userPinLocked, CKF_USER_PIN_LOCKED},
    {&PKCS11_TOKEN::userPinToBeChanged, CKF_USER_PIN_TO_BE_CHANGED},
    {&PKCS11_TOKEN::soPinCountLow, CKF_SO_PIN_COUNT_LOW},
    {&PKCS11_TOKEN::soPinFinalTry, CKF_SO_PIN_FINAL_TRY},
    {&PKCS11_TOKEN::soPinLocked, CKF_SO_PIN_LOCKED},
    {&PKCS11_TOKEN::soPinToBeChanged, CKF_SO_PIN_TO_BE_CHANGED},
};

// The slot holds no login any more: what was read under it goes. unsettled:
// the end of the process's sessions or login failed, and the token may have
// made it all the same, so the session may be gone and a login may be left;
// the next call that needs the session ends whatever is left first
// (pkcs11_ensure_session).
void forgetLogin(PKCS11_SLOT* slot, bool unsettled) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    pkcs11_destroy_token_caches(slot->token);
    spriv->loggedIn = 0;
    spriv->officer = 0;
    spriv->unsettled = unsettled ? 1 : 0;
}

// The slot's session is gone: forget it, its login and what was read on it,
// so that the next operation opens a fresh session.
void forgetSession(PKCS11_SLOT* slot) {
    forgetLogin(slot, false);
    PRIVSLOT(slot)->haveSession = 0;
}

// The token's answers for a session it no longer knows: its token was taken
// out (and may be back), and the session's login went with it. Such a session
// is ended by closing every session of the process on the token (any other
// went with the token too, or is one the slot lost track of), so that the
// next call opens a fresh one; where the token fails the close, the slot is
// left unsettled and that next call ends what is left first.
bool deadSession(CK_RV rv) {
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// Slot ids with a leftover mark of their own on the context; the others share one.
constexpr CK_SLOT_ID kLeftoverMarks = 64;

// Marks (left) or clears the slot's leftover mark on the context: sessions of
// the process that no record tracks may be left on the slot's token.
void markLeftovers(PKCS11_CTX* ctx, CK_SLOT_ID id, bool left) {
    PKCS11_ctx_private* cpriv = PRIVCTX(ctx);
    if (id >= kLeftoverMarks) {
        // Shared by every such slot: one slot's close says nothing of the others'.
        if (left) cpriv->leftoverHighSlots = 1;
        return;
    }
    const uint64_t bit = uint64_t{1} << id;
    cpriv->leftoverSlots = left ? (cpriv->leftoverSlots | bit) : (cpriv->leftoverSlots & ~bit);
}

// Takes the slot's leftover mark: whether sessions may be left on its token.
bool takeLeftovers(PKCS11_CTX* ctx, CK_SLOT_ID id) {
    PKCS11_ctx_private* cpriv = PRIVCTX(ctx);
    if (id >= kLeftoverMarks) return cpriv->leftoverHighSlots != 0;
    const uint64_t bit = uint64_t{1} << id;
    const bool left = (cpriv->leftoverSlots & bit) != 0;
    cpriv->leftoverSlots &= ~bit;
    return left;
}

// Closes every session of this process on the slot's token, the slot's own
// and any it lost track of (one whose opening answer was lost, one of a slot
// record released without its close), and with them the process's login
// there. CKR_OK, or the token's failure, which leaves the slot unsettled.
CK_RV closeAllSessions(PKCS11_SLOT* slot) {
    const CK_RV rv = SLOT_FUNCS(slot)->C_CloseAllSessions(PRIVSLOT(slot)->id);
    if (rv != CKR_OK) {
        forgetLogin(slot, true);
        return rv;
    }
    forgetSession(slot);
    markLeftovers(SLOT2CTX(slot), PRIVSLOT(slot)->id, false);
    return CKR_OK;
}

// Whether the token information names the token the record was listed with.
bool listedToken(const PKCS11_slot_private* spriv, const CK_TOKEN_INFO& info) {
    static_assert(sizeof spriv->listedSerial == sizeof info.serialNumber, "serial number field");
    return std::memcmp(spriv->listedSerial, info.serialNumber, sizeof spriv->listedSerial) == 0;
}

// Ends whatever login this process holds on the slot's token, whether the
// slot tracks it or not (one whose answer was lost, one living in another
// session of the process): a logout ends the process's login in every session
// it has there, and where the token fails it, closing all of them ends it.
// CKR_OK, or the token's failure, which leaves the slot unsettled. Nothing is
// queued.
CK_RV endLogins(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (spriv->haveSession) {
        const CK_RV rv = SLOT_FUNCS(slot)->C_Logout(spriv->session);
        if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
            forgetLogin(slot, false);
            return CKR_OK;
        }
    }
    return closeAllSessions(slot);
}

template <size_t N>
char* trimmed(const unsigned char (&field)[N]) {
    return pkcs11_strdup(reinterpret_cast<const char*>(field), N);
}

// Builds the record of slot id. A changed slot the module no longer knows (its
// reader was removed) is given a record without a reader's texts and without a
// token, so that the change is reported as the token gone; in a listing of all
// slots, it is the module's failure.
int initSlot(PKCS11_CTX* ctx, PKCS11_SLOT* slot, CK_SLOT_ID id, bool changed) {
    CK_SLOT_INFO info = {};
    CK_RV rv = CTX_FUNCS(ctx)->C_GetSlotInfo(id, &info);
    if (rv == CKR_SLOT_ID_INVALID && changed) {
        std::memset(&info, ' ', sizeof info);
        info.flags = 0;
        rv = CKR_OK;
    }
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_ENUM_SLOTS, rv);
        return -1;
    }
    auto* spriv = static_cast<PKCS11_slot_private*>(pkcs11_malloc(sizeof(PKCS11_slot_private)));
    if (spriv == nullptr) return -1;
    spriv->parent = ctx;
    spriv->id = id;
    slot->_private = spriv;
    slot->description = trimmed(info.slotDescription);
    slot->manufacturer = trimmed(info.manufacturerID);
    slot->removable = (info.flags & CKF_REMOVABLE_DEVICE) ? 1 : 0;
    if (info.flags & CKF_TOKEN_PRESENT) return pkcs11_check_token(ctx, slot);
    return 0;
}

// Builds one record per id (of changed slots, or of all); on failure releases
// those built, in reverse order.
int buildSlots(PKCS11_CTX* ctx, const CK_SLOT_ID* ids, unsigned int n, PKCS11_SLOT** slots, bool changed) {
    auto* arr = static_cast<PKCS11_SLOT*>(pkcs11_malloc(sizeof(PKCS11_SLOT) * (n > 0 ? n : 1)));
    if (arr == nullptr) return -1;
    for (unsigned int i = 0; i < n; ++i) {
        if (initSlot(ctx, &arr[i], ids[i], changed) != 0) {
            for (unsigned int j = i + 1; j-- > 0;) PKCS11_release_slot(ctx, &arr[j]);
            OPENSSL_free(arr);
            return -1;
        }
    }
    *slots = arr;
    return 0;
}

CK_ULONG pinLength(const char* pin) {
    return pin != nullptr ? std::strlen(pin) : 0;
}

CK_UTF8CHAR_PTR pinBytes(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

// The token took a new PIN (or unblocked the PIN): the change stands, whatever
// the reading of the token record after it answers. A reading that fails
// keeps the record as it was, marked to be read again, and queues nothing:
// the next call that needs the record reads the token again and reports what
// that gives.
int rereadAfterPinChange(PKCS11_SLOT* slot) {
    Openssl::quietly([&] { return pkcs11_check_token(SLOT2CTX(slot), slot); });
    return 0;
}

}  // namespace

void pkcs11_destroy_token_caches(PKCS11_TOKEN* token) {
    if (token == nullptr || token->_private == nullptr) return;
    pkcs11_destroy_keys(token);
    pkcs11_destroy_certs(token);
}

int pkcs11_check_token(PKCS11_CTX* ctx, PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    // Whatever the reading gives, what was read of the token's objects goes.
    pkcs11_destroy_token_caches(slot->token);
    CK_TOKEN_INFO info = {};
    CK_RV rv = CTX_FUNCS(ctx)->C_GetTokenInfo(spriv->id, &info);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) {
        if (slot->token != nullptr) {
            releaseToken(slot->token);
            OPENSSL_free(slot->token);
            slot->token = nullptr;
        }
        return 0;
    }
    // Another token in the reader is not read into the record.
    const bool changed = rv == CKR_OK && spriv->listed && !listedToken(spriv, info);
    if (rv != CKR_OK || changed) {
        // A token that answered before keeps its record as it was last read
        // (the device failed, the token did not go, or another token is in
        // its reader): its texts still name it, and the next call that needs
        // the record reads it again.
        if (slot->token != nullptr) PRIVTOKEN(slot->token)->unread = 1;
        if (changed)
            P11err(PKCS11_F_CHECK_TOKEN, PKCS11_TOKEN_CHANGED);
        else
            P11err_rv(PKCS11_F_CHECK_TOKEN, rv);
        return -1;
    }
    // The record stands for this token from its first reading on.
    spriv->listed = 1;
    std::memcpy(spriv->listedSerial, info.serialNumber, sizeof spriv->listedSerial);

    PKCS11_TOKEN* token = slot->token;
    if (token != nullptr) {
        releaseToken(token);
    } else {
        token = static_cast<PKCS11_TOKEN*>(pkcs11_malloc(sizeof(PKCS11_TOKEN)));
        if (token == nullptr) return -1;
        slot->token = token;
    }
    auto* tpriv = static_cast<PKCS11_token_private*>(pkcs11_malloc(sizeof(PKCS11_token_private)));
    if (tpriv == nullptr) {
        OPENSSL_free(token);
        slot->token = nullptr;
        return -1;
    }
    tpriv->parent = slot;
    tpriv->nkeys = -1;
    tpriv->ncerts = -1;
    token->_private = tpriv;
    token->label = trimmed(info.label);
    token->manufacturer = trimmed(info.manufacturerID);
    token->model = trimmed(info.model);
    token->serialnr = trimmed(info.serialNumber);
    for (const TokenFlag& f : kTokenFlags) token->*f.field = (info.flags & f.flag) ? 1 : 0;
    return 0;
}

int pkcs11_check_login(PKCS11_SLOT* slot, int function) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    // Under the officer's login the session sees the public objects, as a
    // session that holds no login does: no user login was there to lose.
    if (!spriv->loggedIn || spriv->officer || !spriv->haveSession) return 0;
    CK_SESSION_INFO info = {};
    CK_RV rv = SLOT_FUNCS(slot)->C_GetSessionInfo(spriv->session, &info);
    if (rv != CKR_OK) {
        P11err_rv(function, rv);
        return -1;
    }
    if (info.state == CKS_RW_USER_FUNCTIONS) return 0;
    PKCS11_reread_objects(slot->token);
    P11err(function, PKCS11_LOGIN_LOST);
    return -1;
}

Absence pkcs11_confirm_gone(PKCS11_SLOT* slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR find,
                            CK_ULONG findCount, int function) {
    // Handles are read in batches of this many.
    constexpr CK_ULONG kBatch = 16;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    const CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_RV rv = pkcs11_find_objects_init(funcs, session, find, findCount);
    bool held = false;
    if (rv == CKR_OK) {
        for (;;) {
            CK_OBJECT_HANDLE found[kBatch] = {};
            CK_ULONG count = 0;
            rv = Pkcs11::checkOutput(funcs->C_FindObjects(session, found, kBatch, &count), count, kBatch);
            if (rv != CKR_OK || count == 0) break;
            held = held || std::find(found, found + count, object) != found + count;
        }
        funcs->C_FindObjectsFinal(session);
    }
    if (rv != CKR_OK) {
        P11err_rv(function, rv);
        return Absence::Unproven;
    }
    // The login is checked after the search: a login that still stands stood
    // while the token searched, so the search saw every object it holds.
    if (pkcs11_check_login(slot, function) != 0) return Absence::Unproven;
    return held ? Absence::Held : Absence::Gone;
}

int pkcs11_destroy_object(PKCS11_SLOT* slot, CK_OBJECT_HANDLE object, int function,
                          const std::function<Absence()>& confirmGone) {
    if (pkcs11_ensure_session(slot) != 0) {
        P11err(function, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_DestroyObject(PRIVSLOT(slot)->session, object);
    if (rv == CKR_OK) return 0;
    if (rv == CKR_OBJECT_HANDLE_INVALID) {
        // The token's word on an object is final once it is proven: one it no
        // longer holds is deleted.
        switch (confirmGone()) {
            case Absence::Gone:
                return 0;
            case Absence::Unproven:
                return -1;
            case Absence::Held:
                break;
        }
    }
    P11err_rv(function, rv);
    return -1;
}

int pkcs11_check_same_token(PKCS11_SLOT* slot, int function) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->listed) return 0;
    CK_TOKEN_INFO info = {};
    const CK_RV rv = SLOT_FUNCS(slot)->C_GetTokenInfo(spriv->id, &info);
    if (rv != CKR_OK) {
        // No token (or none readable) is told as the module tells it.
        P11err_rv(function, rv);
        return -1;
    }
    if (listedToken(spriv, info)) return 0;
    P11err(function, PKCS11_TOKEN_CHANGED);
    return -1;
}

void pkcs11_session_failed(PKCS11_SLOT* slot, int function, CK_RV rv) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!deadSession(rv)) {
        P11err_rv(function, rv);
        return;
    }
    if (spriv->loggedIn && !spriv->officer) {
        // The user's login went with the session: told as lost, so that the
        // session check finds the session gone and logs the slot out.
        PKCS11_reread_objects(slot->token);
        P11err(function, PKCS11_LOGIN_LOST);
        return;
    }
    P11err_rv(function, rv);
    closeAllSessions(slot);
}

int pkcs11_ensure_session(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    // Sessions a released record of the slot could not close may hold a
    // login: a record ends them before its first session on the token.
    if (!spriv->haveSession && takeLeftovers(SLOT2CTX(slot), spriv->id)) spriv->unsettled = 1;
    if (spriv->unsettled) {
        // What a failed end left (a login, a session the token no longer
        // knows) is ended before the session is used; while the token fails
        // that, the calls that need the session fail.
        const CK_RV rv = endLogins(slot);
        if (rv != CKR_OK) {
            P11err_rv(PKCS11_F_OPEN_SESSION, rv);
            return -1;
        }
    }
    if (spriv->haveSession) return 0;
    return PKCS11_open_session(slot);
}

CK_RV pkcs11_find_objects_init(CK_FUNCTION_LIST_PTR funcs, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count) {
    CK_RV rv = funcs->C_FindObjectsInit(session, templ, count);
    if (rv != CKR_OPERATION_ACTIVE) return rv;
    funcs->C_FindObjectsFinal(session);
    return funcs->C_FindObjectsInit(session, templ, count);
}

extern "C" {

int PKCS11_enumerate_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count) {
    CK_FUNCTION_LIST_PTR funcs = CTX_FUNCS(ctx);
    // All slots, with or without a token.
    auto slotList = [&](CK_SLOT_ID_PTR list, CK_ULONG_PTR n) {
        return funcs->C_GetSlotList(CK_FALSE, list, n);
    };
    CK_SLOT_ID* ids = nullptr;
    CK_ULONG n = 0;
    if (pkcs11_fetch_list(PKCS11_F_ENUM_SLOTS, slotList, &ids, &n) != 0) return -1;
    int r = buildSlots(ctx, ids, static_cast<unsigned int>(n), slots, false);
    OPENSSL_free(ids);
    if (r != 0) return -1;
    *count = static_cast<unsigned int>(n);
    return 0;
}

int PKCS11_enumerate_changed_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count) {
    constexpr CK_SLOT_ID kMarks = 16;
    // A module that never answers "no event" must not hold the caller for
    // ever: past this many events in one look, what is marked is reported and
    // the rest stay queued in the module for the next look.
    constexpr unsigned int kMostEventsPerLook = 4096;
    // The module hands each event over once: the changes of a look that fails
    // are kept, and the next look reports them with its own.
    uint16_t& changed = PRIVCTX(ctx)->pendingChanges;
    CK_SLOT_ID id = 0;
    CK_RV rv = CKR_NO_EVENT;
    for (unsigned int events = 0; events < kMostEventsPerLook; ++events) {
        id = 0;
        rv = CTX_FUNCS(ctx)->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr);
        if (rv != CKR_OK) break;
        if (id < kMarks) changed |= static_cast<uint16_t>(1u << id);
    }
    if (rv == CKR_OK) rv = CKR_NO_EVENT;
    if (rv != CKR_NO_EVENT) {
        P11err_rv(PKCS11_F_WAIT_FOR_SLOT_EVENT, rv);
        return -1;
    }
    CK_SLOT_ID ids[kMarks];
    unsigned int n = 0;
    for (CK_SLOT_ID i = 0; i < kMarks; ++i)
        if (changed & (1u << i)) ids[n++] = i;
    if (n == 0) {
        *slots = nullptr;
        *count = 0;
        return 0;
    }
    if (buildSlots(ctx, ids, n, slots, true) != 0) return -1;
    changed = 0;
    *count = n;
    return 0;
}

void PKCS11_release_slot(PKCS11_CTX* ctx, PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    // A record that never opened a session, and holds nothing unsettled,
    // leaves the slot's sessions alone: they belong to another record of the
    // same slot (a listing that is building the records that replace it, or
    // that failed doing so).
    if (spriv != nullptr && (spriv->haveSession || spriv->unsettled) && slot->token != nullptr) {
        CK_SLOT_INFO info = {};
        CK_RV rv = CTX_FUNCS(ctx)->C_GetSlotInfo(spriv->id, &info);
        // A token taken out took the process's sessions on it along.
        if (rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
            rv = CTX_FUNCS(ctx)->C_CloseAllSessions(spriv->id);
        // Sessions left open (and a login in them) are ended by the next
        // record of the slot before it uses the token.
        markLeftovers(ctx, spriv->id, rv != CKR_OK);
    }
    if (slot->token != nullptr) {
        releaseToken(slot->token);
        OPENSSL_free(slot->token);
    }
    OPENSSL_free(spriv);
    OPENSSL_free(slot->description);
    OPENSSL_free(slot->manufacturer);
    std::memset(slot, 0, sizeof *slot);
}

void PKCS11_release_all_slots(PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) PKCS11_release_slot(ctx, &slots[i]);
    OPENSSL_free(slots);
}

void PKCS11_swap_slots(PKCS11_SLOT* a, PKCS11_SLOT* b) {
    PKCS11_SLOT tmp = *a;
    *a = *b;
    *b = tmp;
    for (PKCS11_SLOT* s : {a, b})
        if (s->token != nullptr && s->token->_private != nullptr) PRIVTOKEN(s->token)->parent = s;
}

void PKCS11_reread_objects(PKCS11_TOKEN* token) {
    if (token == nullptr || token->_private == nullptr) return;
    pkcs11_reread_keys(token);
    pkcs11_reread_certs(token);
}

int PKCS11_update_token(PKCS11_SLOT* slot) {
    if (slot->token == nullptr || !PRIVTOKEN(slot->token)->unread) return 0;
    return pkcs11_check_token(SLOT2CTX(slot), slot);
}

unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT* slot) {
    return PRIVSLOT(slot)->id;
}

int PKCS11_open_session(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    if (spriv->haveSession) {
        pkcs11_destroy_token_caches(slot->token);
        funcs->C_CloseSession(spriv->session);
        spriv->haveSession = 0;
    }
    // Only the token the record was listed with gets a session: a PIN meant
    // for it never reaches another token put in its reader.
    if (pkcs11_check_same_token(slot, PKCS11_F_OPEN_SESSION) != 0) return -1;
    CK_RV rv = funcs->C_OpenSession(spriv->id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &spriv->session);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_OPEN_SESSION, rv);
        return -1;
    }
    spriv->haveSession = 1;
    return 0;
}

int PKCS11_check_session(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->haveSession) return 0;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    // A probe that makes the module touch the token.
    funcs->C_DestroyObject(spriv->session, ~static_cast<CK_OBJECT_HANDLE>(0));
    // A module that writes no state leaves CKS_RO_PUBLIC_SESSION (0): no login.
    CK_SESSION_INFO info = {};
    CK_RV rv = funcs->C_GetSessionInfo(spriv->session, &info);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GET_SESSION_INFO, rv);
        if (deadSession(rv)) closeAllSessions(slot);
        return -1;
    }
    if (spriv->loggedIn && info.state != CKS_RW_USER_FUNCTIONS) {
        // The login is gone at the token: a logout the token fails must not
        // leave the slot marked logged in, or every later listing would take
        // the public session for a user login lost again. What the token may
        // still hold is ended at the next call that needs the session.
        if (PKCS11_logout(slot) != 0) forgetLogin(slot, true);
        return -1;
    }
    return 0;
}

int PKCS11_login(PKCS11_SLOT* slot, int so, const char* pin) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    pkcs11_destroy_token_caches(slot->token);
    if (spriv->loggedIn && PKCS11_logout(slot) != 0) return -1;
    if (pkcs11_ensure_session(slot) != 0) return -1;
    const CK_USER_TYPE user = so ? CKU_SO : CKU_USER;
    const auto logIn = [&] {
        return SLOT_FUNCS(slot)->C_Login(spriv->session, user, pinBytes(pin), pinLength(pin));
    };
    CK_RV rv = logIn();
    if (deadSession(rv)) {
        // The session went with its token, which may be back: the login is
        // made on a fresh session, which only the listed token gets.
        closeAllSessions(slot);
        if (pkcs11_ensure_session(slot) != 0) return -1;
        rv = logIn();
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
        // The slot holds no login here, so the login the token holds is this
        // process's own, made by a call whose answer was lost or living in a
        // session the slot lost track of. Nobody checked this PIN against
        // it: it is ended, and the login made once more with this PIN.
        rv = endLogins(slot);
        if (rv == CKR_OK) {
            if (pkcs11_ensure_session(slot) != 0) return -1;
            rv = logIn();
        }
    }
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_LOGIN, rv);
        // A failed call may still have logged in (the token did the work and
        // its answer was lost): no login outlives the failure, where it would
        // pass any PIN as "already logged in". An end the token failed
        // already left the slot unsettled.
        if (!spriv->unsettled) endLogins(slot);
        return -1;
    }
    spriv->loggedIn = 1;
    spriv->officer = so ? 1 : 0;
    return 0;
}

int PKCS11_logout(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->loggedIn) return 0;
    pkcs11_destroy_token_caches(slot->token);
    if (!spriv->haveSession) {
        P11err(PKCS11_F_LOGOUT, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_Logout(spriv->session);
    if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
        spriv->loggedIn = 0;
        spriv->officer = 0;
        return 0;
    }
    // A session the token no longer knows holds no login: the logout is done.
    if (deadSession(rv)) {
        closeAllSessions(slot);
        return 0;
    }
    // The officer's login ends with his step, whatever the token answers:
    // where it failed the logout (made or not), every session of the process
    // on the token closes, and his login with them, whichever it lives in.
    // Where the token fails that too, the slot is left unsettled and the next
    // call that needs the session ends the login first.
    if (spriv->officer && closeAllSessions(slot) == CKR_OK) return 0;
    P11err_rv(PKCS11_F_LOGOUT, rv);
    return -1;
}

int PKCS11_change_pin(PKCS11_SLOT* slot, const char* old_pin, const char* new_pin) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->haveSession) {
        P11err(PKCS11_F_CHANGE_PIN, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_SetPIN(spriv->session, pinBytes(old_pin), pinLength(old_pin),
                                          pinBytes(new_pin), pinLength(new_pin));
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_CHANGE_PIN, rv);
        return -1;
    }
    return rereadAfterPinChange(slot);
}

int PKCS11_init_pin(PKCS11_TOKEN* token, const char* pin) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->haveSession) {
        P11err(PKCS11_F_INIT_PIN, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_InitPIN(spriv->session, pinBytes(pin), pinLength(pin));
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_INIT_PIN, rv);
        return -1;
    }
    return rereadAfterPinChange(slot);
}

int PKCS11_init_token(PKCS11_TOKEN* token, const char* so_pin, const char* label) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_check_same_token(slot, PKCS11_F_INIT_TOKEN) != 0) return -1;
    // C_InitToken reads a 32-byte blank-padded label.
    CK_UTF8CHAR padded[32];
    const char* text = label != nullptr ? label : "PKCS#11 Token";
    size_t n = std::min(std::strlen(text), sizeof padded);
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, text, n);
    CK_RV rv = SLOT_FUNCS(slot)->C_InitToken(PRIVSLOT(slot)->id, pinBytes(so_pin), pinLength(so_pin), padded);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_INIT_TOKEN, rv);
        return -1;
    }
    return 0;
}

int PKCS11_seed_random(PKCS11_SLOT* slot, const unsigned char* seed, unsigned int len) {
    if (pkcs11_ensure_session(slot) != 0) {
        P11err(PKCS11_F_SEED_RANDOM, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_SeedRandom(PRIVSLOT(slot)->session, const_cast<CK_BYTE_PTR>(seed), len);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_SEED_RANDOM, rv);
        return -1;
    }
    return pkcs11_check_token(SLOT2CTX(slot), slot);
}

int PKCS11_generate_random(PKCS11_SLOT* slot, unsigned char* buf, unsigned int len) {
    if (pkcs11_ensure_session(slot) != 0) {
        P11err(PKCS11_F_GENERATE_RANDOM, PKCS11_NO_SESSION);
        return -1;
    }
    pkcs11_clear_output(buf, len);
    CK_RV rv = SLOT_FUNCS(slot)->C_GenerateRandom(PRIVSLOT(slot)->session, buf, len);
    if (rv != CKR_OK) {
        pkcs11_session_failed(slot, PKCS11_F_GENERATE_RANDOM, rv);
        return -1;
    }
    return 0;
}

kl_ge_session_data* PKCS11_get_kl_ge_session_data(PKCS11_SLOT* slot) {
    // The engine runs on the slot's session: a slot that has none yet (a
    // token nobody logged in to) gets one, so that the engine is never handed
    // a handle that names no session. A session that cannot be opened queues
    // its error.
    if (pkcs11_ensure_session(slot) != 0) return nullptr;
    auto* data = static_cast<kl_ge_session_data*>(OPENSSL_malloc(sizeof(kl_ge_session_data)));
    if (data == nullptr) return nullptr;
    data->funcs = SLOT_FUNCS(slot);
    data->session = PRIVSLOT(slot)->session;
    return data;
}

}  // extern "C"

// ---- Vendor extended functions ----

namespace {

// Token mechanisms and the bit each sets in the survey's masks.
enum class MechMask { Ciphers, Hashes, KeyAlgs };
struct MechanismBit {
    CK_MECHANISM_TYPE mech;
    MechMask mask;
    uint64_t bit;
};
const MechanismBit kMechanismBits[] = {
    {CKM_GOSTR3410, MechMask::KeyAlgs, PKCS11_KEY_GOST3410_2001},
    {CKM_KL_GOSTR3410_12_256, MechMask::KeyAlgs, PKCS11_KEY_GOST3410_2012_256},
    {CKM_KL_GOSTR3410_512, MechMask::KeyAlgs, PKCS11_KEY_GOST3410_2012_512},
    {CKM_RSA_PKCS, MechMask::KeyAlgs, PKCS11_KEY_RSA},
    {CKM_GOSTR3411, MechMask::Hashes, PKCS11_HASH_GOST3411_94},
    {CKM_KL_GOSTR3411_12_256, MechMask::Hashes, PKCS11_HASH_GOST3411_12_256},
    {CKM_KL_GOSTR3411_12_512, MechMask::Hashes, PKCS11_HASH_GOST3411_12_512},
    {CKM_MD5, MechMask::Hashes, PKCS11_HASH_MD5},
    {CKM_SHA_1, MechMask::Hashes, PKCS11_HASH_SHA1},
    {CKM_SHA256, MechMask::Hashes, PKCS11_HASH_SHA256},
    {CKM_SHA512, MechMask::Hashes, PKCS11_HASH_SHA512},
    {CKM_GOST28147, MechMask::Ciphers, PKCS11_CIPHER_GOST28147},
};

// RSA key sizes (bits) that the key-algorithm masks report.
struct RsaSizeBit {
    CK_ULONG bits;
    uint64_t bit;
};
const RsaSizeBit kRsaSizeBits[] = {
    {512, 0x100}, {768, 0x200}, {1024, 0x400}, {1280, 0x800}, {1536, 0x1000}, {1792, 0x2000}, {2048, 0x4000},
};

void setBits(PKCS11_token_supported_mechanisms_st* m, MechMask mask, uint64_t bits, bool hw) {
    uint64_t* all = mask == MechMask::Ciphers  ? &m->ciphers
                    : mask == MechMask::Hashes ? &m->hashes
                                               : &m->key_algs;
    uint64_t* inHw = mask == MechMask::Ciphers  ? &m->ciphers_hw
                     : mask == MechMask::Hashes ? &m->hashes_hw
                                                : &m->key_algs_hw;
    *all |= bits;
    if (hw) *inHw |= bits;
}

// The walk ends at the largest size of the table, since no larger one sets a
// bit: a module may report a maximum as large as a CK_ULONG holds.
uint64_t rsaSizeBits(const CK_MECHANISM_INFO& info) {
    const CK_ULONG largest = std::end(kRsaSizeBits)[-1].bits;
    uint64_t bits = 0;
    if (!(info.flags & CKF_SIGN)) return 0;
    for (CK_ULONG size = info.ulMinKeySize; size <= info.ulMaxKeySize && size <= largest; size += 256) {
        for (const RsaSizeBit& r : kRsaSizeBits)
            if (r.bits == size) bits |= r.bit;
        if (info.ulMaxKeySize - size < 256) break;
    }
    return bits;
}

// The formatting block's words beyond those klpkcs11.h names: fixed values
// the vendor's module expects, the last two being the retry limits of the SO
// PIN and of the user PIN.
struct FormatWord {
    size_t word;
    CK_ULONG value;
};
constexpr CK_ULONG kFormatPinRetryLimit = 10;
const FormatWord kFormatFixedWords[] = {
    {6, 2}, {7, 6}, {8, 6}, {9, kFormatPinRetryLimit}, {10, kFormatPinRetryLimit},
};

}  // namespace

extern "C" {

int PKCS11_format_token(PKCS11_SLOT* slot, const char* so_pin, unsigned long so_pin_len, const char* user_pin,
                        unsigned long user_pin_len, const char* label, unsigned long label_len) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    // Only the token the record was listed with is formatted with these PINs.
    if (pkcs11_check_same_token(slot, PKCS11_F_FORMAT_TOKEN) != 0) return -1;
    // The token is formatted with no session of the process open. A close
    // the token fails leaves the slot unsettled: the sessions may be gone
    // and the logins not, and the next call ends what is left.
    CK_RV rv = closeAllSessions(slot);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_FORMAT_TOKEN, rv);
        return -1;
    }

    CK_ULONG block[KL_FORMAT_BLOCK_WORDS] = {};
    block[0] = KL_FORMAT_BLOCK_SIZE;
    block[KL_FORMAT_WORD_SO_PIN] = reinterpret_cast<CK_ULONG>(so_pin);
    block[KL_FORMAT_WORD_SO_PIN_LEN] = so_pin_len;
    block[KL_FORMAT_WORD_USER_PIN] = reinterpret_cast<CK_ULONG>(user_pin);
    block[KL_FORMAT_WORD_USER_PIN_LEN] = user_pin_len;
    for (const FormatWord& w : kFormatFixedWords) block[w.word] = w.value;
    block[KL_FORMAT_WORD_LABEL] = reinterpret_cast<CK_ULONG>(label);
    block[KL_FORMAT_WORD_LABEL_LEN] = label_len;
    rv = SLOT_EXT_CALL(slot, KL_EXT_FORMAT, KL_EXT_ENTRY_FORMAT)(spriv->id, pinBytes(so_pin), so_pin_len,
                                                                 block);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_FORMAT_TOKEN, rv);
        return -1;
    }
    return 0;
}

int PKCS11_get_journal(PKCS11_SLOT* slot, unsigned char* buf, unsigned long* len) {
    pkcs11_clear_output(buf, *len);
    CK_ULONG n = *len;
    CK_RV rv = SLOT_EXT_CALL(slot, KL_EXT_JOURNAL, KL_EXT_ENTRY_JOURNAL)(PRIVSLOT(slot)->id, buf, &n);
    // A length query (no buffer) answers the size to allocate; a read must fit the buffer.
    if (buf != nullptr) rv = Pkcs11::checkOutput(rv, n, *len);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GET_JOURNAL, rv);
        return -1;
    }
    *len = n;
    return 0;
}

int PKCS11_change_pin2(PKCS11_SLOT* slot) {
    // The keypad changes the PIN of the token the record was listed with only.
    if (pkcs11_check_same_token(slot, PKCS11_F_CHANGE_PIN2) != 0) return -1;
    CK_RV rv = SLOT_EXT_CALL(slot, KL_EXT_KEYPAD_CHANGE_PIN, KL_EXT_ENTRY_KEYPAD_CHANGE_PIN)(
        PRIVSLOT(slot)->id, nullptr, 0, nullptr, 0, KL_KEYPAD_CHANGE_USER_PIN_MODE);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_CHANGE_PIN2, rv);
        return -1;
    }
    return 0;
}

int PKCS11_unblock_user_pin(PKCS11_SLOT* slot) {
    PKCS11_slot_private* spriv = PRIVSLOT(slot);
    if (!spriv->haveSession) {
        P11err(PKCS11_F_UNBLOCK_PIN, PKCS11_NO_SESSION);
        return -1;
    }
    CK_RV rv = SLOT_EXT_CALL(slot, KL_EXT_UNBLOCK_PIN, KL_EXT_ENTRY_UNBLOCK_PIN)(spriv->session);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_UNBLOCK_PIN, rv);
        return -1;
    }
    return rereadAfterPinChange(slot);
}

int PKCS11_get_token_info(PKCS11_SLOT* slot, PKCS11_token_info_st* info) {
    if (info == nullptr) return -1;
    CK_SLOT_ID id = PRIVSLOT(slot)->id;
    CK_ULONG record[KL_TOKEN_INFO_RECORD_SIZE / sizeof(CK_ULONG)] = {KL_TOKEN_INFO_RECORD_SIZE};
    CK_RV rv = SLOT_EXT_CALL(slot, KL_EXT_TOKEN_INFO, KL_EXT_ENTRY_TOKEN_INFO)(id, record);
    CK_TOKEN_INFO tinfo = {};
    if (rv == CKR_OK) rv = SLOT_FUNCS(slot)->C_GetTokenInfo(id, &tinfo);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_TOKEN_INFO, rv);
        return -1;
    }
    // Another token's information is not told as the listed token's.
    if (PRIVSLOT(slot)->listed && !listedToken(PRIVSLOT(slot), tinfo)) {
        P11err(PKCS11_F_TOKEN_INFO, PKCS11_TOKEN_CHANGED);
        return -1;
    }
    info->type = record[KL_TOKEN_INFO_OFF_TYPE / sizeof(CK_ULONG)];
    info->flags = record[KL_TOKEN_INFO_OFF_EXT_FLAGS / sizeof(CK_ULONG)];
    info->user_pin_retries = record[KL_TOKEN_INFO_OFF_USER_RETRIES / sizeof(CK_ULONG)];
    info->hw_major = tinfo.hardwareVersion.major;
    info->microcode = record[KL_TOKEN_INFO_OFF_MICROCODE / sizeof(CK_ULONG)];
    return 0;
}

int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT* slot, PKCS11_token_supported_mechanisms_st* mechs) {
    CK_SLOT_ID id = PRIVSLOT(slot)->id;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    auto mechanismList = [&](CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR n) {
        return funcs->C_GetMechanismList(id, list, n);
    };
    CK_MECHANISM_TYPE* list = nullptr;
    CK_ULONG n = 0;
    if (pkcs11_fetch_list(PKCS11_F_MECHANISMS, mechanismList, &list, &n) != 0) return -1;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) {
        for (const MechanismBit& m : kMechanismBits) {
            if (m.mech != list[i]) continue;
            CK_MECHANISM_INFO info = {};
            rv = funcs->C_GetMechanismInfo(id, list[i], &info);
            if (rv != CKR_OK) break;
            bool hw = (info.flags & CKF_HW) != 0;
            setBits(mechs, m.mask, m.bit, hw);
            if (m.mech == CKM_RSA_PKCS) setBits(mechs, MechMask::KeyAlgs, rsaSizeBits(info), hw);
            break;
        }
    }
    OPENSSL_free(list);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_MECHANISMS, rv);
        return -1;
    }
    return 0;
}

}  // extern "C"
