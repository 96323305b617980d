// Slots, tokens, mechanism lists and slot events.
#include "handlers.h"

#include <cstring>

namespace softtoken {

// Follows the usual two-call length protocol. A null buffer asks for the size, and a short one
// gets CKR_BUFFER_TOO_SMALL together with the needed size. Otherwise the value is copied. For
// example, a 64-byte value with *outLen of 32 returns BUFFER_TOO_SMALL and sets *outLen to 64.
CK_RV copyOut(const Bytes& value, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    require(outLen, CKR_ARGUMENTS_BAD);
    if (!out) {
        *outLen = value.size();
        return CKR_OK;
    }
    if (*outLen < value.size()) {
        *outLen = value.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // memcpy is skipped for an empty value, whose data() may be null.
    if (!value.empty()) memcpy(out, value.data(), value.size());
    *outLen = value.size();
    return CKR_OK;
}

CK_RV initialize(Ctx& c, CK_VOID_PTR args) {
    require(!c.proc.initialized, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    if (args) {
        auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
        require(!a->pReserved, CKR_ARGUMENTS_BAD);
        // Counts how many of the four mutex callbacks are set; only none or all four are accepted.
        int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
        require(given == 0 || given == 4, CKR_ARGUMENTS_BAD);
        // The module locks with the operating system's primitives only.
        require(given == 0 || (a->flags & CKF_OS_LOCKING_OK), CKR_CANT_LOCK);
    }
    // Starts with no sessions or logins. The cursor is set to the present end, so slot events
    // queued before this initialisation are never reported.
    c.proc.reset();
    c.proc.initialized = true;
    c.proc.eventCursor = c.st.nextEventSeq;
    return CKR_OK;
}

CK_RV finalize(Process& p, CK_VOID_PTR reserved) {
    require(!reserved, CKR_ARGUMENTS_BAD);
    p.reset();
    p.initialized = false;
    return CKR_OK;
}

CK_RV getSlotList(Ctx& c, CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    require(count, CKR_ARGUMENTS_BAD);
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID i = 0; i < c.st.slots.size(); ++i)
        if (!tokenPresent || c.st.slots[i].presence != Presence::Empty) ids.push_back(i);
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV getSlotInfo(Ctx& c, CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    require(info, CKR_ARGUMENTS_BAD);
    const Slot& s = c.slot(id);
    padField(info->slotDescription, sizeof info->slotDescription, s.reader);
    padField(info->manufacturerID, sizeof info->manufacturerID, KL_TOKEN_MANUFACTURER);
    // Unrecognised tokens count as present here, although getTokenInfo refuses them.
    info->flags = CKF_HW_SLOT | (s.removable ? CKF_REMOVABLE_DEVICE : 0) |
                  (s.presence != Presence::Empty ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV getTokenInfo(Ctx& c, CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    require(info, CKR_ARGUMENTS_BAD);
    const Token& t = c.tokenSlot(id).token;
    // Zeroed first, so none of the caller's earlier bytes survive in fields that are only partly
    // written.
    memset(info, 0, sizeof *info);
    padField(info->label, sizeof info->label, t.label);
    padField(info->manufacturerID, sizeof info->manufacturerID, t.manufacturer);
    padField(info->model, sizeof info->model, t.model);
    padField(info->serialNumber, sizeof info->serialNumber, t.serial);
    CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | t.extraFlags;
    if (t.userPinSet) f |= CKF_USER_PIN_INITIALIZED;
    if (t.keypad) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
    // With a limit of 10, 10 left gives no retry flag. 3 left gives COUNT_LOW, 1 gives FINAL_TRY
    // and COUNT_LOW, and 0 gives LOCKED. The SO counters below follow the same rule.
    if (t.userLeft == 0)
        f |= CKF_USER_PIN_LOCKED;
    else if (t.userLeft == 1)
        f |= CKF_USER_PIN_FINAL_TRY;
    if (t.userLeft > 0 && t.userLeft < t.userLimit) f |= CKF_USER_PIN_COUNT_LOW;
    if (t.soLeft == 0)
        f |= CKF_SO_PIN_LOCKED;
    else if (t.soLeft == 1)
        f |= CKF_SO_PIN_FINAL_TRY;
    if (t.soLeft > 0 && t.soLeft < t.soLimit) f |= CKF_SO_PIN_COUNT_LOW;
    info->flags = f;
    CK_ULONG sessions = 0, rw = 0;
    // Counts only this process's sessions on the slot. This includes sessions from an earlier
    // insertion that no call has dropped yet.
    for (const auto& [h, s] : c.proc.sessions)
        if (s.slot == id) {
            ++sessions;
            if (s.flags & CKF_RW_SESSION) ++rw;
        }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = sessions;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = t.maxPin;
    info->ulMinPinLen = t.minPin;
    info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {static_cast<CK_BYTE>(t.hwMajor), 0};
    info->firmwareVersion = {static_cast<CK_BYTE>(t.fwMajor), 0};
    // Blank-filled: the token reports no clock.
    padField(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
}

CK_RV getMechanismList(Ctx& c, CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    require(count, CKR_ARGUMENTS_BAD);
    const auto& mechs = c.tokenSlot(id).token.mechanisms;
    if (!list) {
        *count = mechs.size();
        return CKR_OK;
    }
    if (*count < mechs.size()) {
        *count = mechs.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < mechs.size(); ++i) list[i] = mechs[i].type;
    *count = mechs.size();
    return CKR_OK;
}

CK_RV getMechanismInfo(Ctx& c, CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    require(info, CKR_ARGUMENTS_BAD);
    // Refuses an empty or unrecognised slot before the mechanism is looked up.
    c.tokenSlot(id);
    const MechanismEntry& m = c.mechanism(id, type);
    info->ulMinKeySize = m.minKeySize;
    info->ulMaxKeySize = m.maxKeySize;
    info->flags = m.flags;
    return CKR_OK;
}

CK_RV initToken(Ctx& c, CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    Token& t = c.tokenSlot(id).token;
    require(label, CKR_ARGUMENTS_BAD);
    // Any session of this process on the slot, even a read-only one, blocks reinitialisation.
    for (const auto& [h, s] : c.proc.sessions) require(s.slot != id, CKR_SESSION_EXISTS);
    verifyPin(c, t, CKU_SO, pinText(pin, len));
    // 32 blank-padded bytes; a shorter text ending in NUL is read up to the NUL.
    std::string text(reinterpret_cast<const char*>(label), strnlen(reinterpret_cast<const char*>(label), 32));
    // Trailing blanks are dropped, so "Main" padded with blanks becomes "Main". An all-blank label
    // becomes empty, because npos + 1 wraps to 0.
    text.erase(text.find_last_not_of(' ') + 1);
    t.label = text;
    t.objects.clear();
    t.userPin.clear();
    t.userPinSet = 0;
    t.userLeft = t.userLimit;
    // Every login taken on this token before, in this process or another, now fails the epoch
    // check in loggedIn.
    ++t.loginEpoch;
    c.changed();
    return CKR_OK;
}

CK_RV nextSlotEvent(Ctx& c, CK_SLOT_ID_PTR slot) {
    require(slot, CKR_ARGUMENTS_BAD);
    for (const auto& e : c.st.events) {
        // Events are kept in sequence order. The first one at or past the cursor is returned and
        // the cursor moves past it, so each event reaches each process once.
        if (e.seq >= c.proc.eventCursor) {
            c.proc.eventCursor = e.seq + 1;
            *slot = e.slot;
            return CKR_OK;
        }
    }
    // With nothing pending, the cursor jumps to the end. Events trimmed from the history before
    // this process read them are skipped for good.
    c.proc.eventCursor = c.st.nextEventSeq;
    return CKR_NO_EVENT;
}

}  // namespace softtoken
