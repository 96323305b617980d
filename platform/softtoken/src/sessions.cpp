// Sessions, login and PINs. Sessions and logins belong to this process; PINs
// and their retry counters belong to the token and are shared.
#include "handlers.h"

namespace softtoken {

std::string pinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    require(pin || len == 0, CKR_ARGUMENTS_BAD);
    return std::string(reinterpret_cast<const char*>(pin), len);
}

void checkPinLength(const Token& t, const std::string& pin) {
    require(pin.size() >= t.minPin && pin.size() <= t.maxPin, CKR_PIN_LEN_RANGE);
}

void verifyPin(Ctx& c, Token& t, CK_USER_TYPE user, const std::string& pin) {
    bool so = user == CKU_SO;
    CK_ULONG& left = so ? t.soLeft : t.userLeft;
    CK_ULONG limit = so ? t.soLimit : t.userLimit;
    const std::string& expected = so ? t.soPin : t.userPin;
    require(left > 0, CKR_PIN_LOCKED);
    require(so || t.userPinSet, CKR_USER_PIN_NOT_INITIALIZED);
    if (pin != expected) {
        --left;
        c.changed();
        fail(CKR_PIN_INCORRECT);
    }
    if (left != limit) {
        left = limit;
        c.changed();
    }
}

namespace {

// Whether this process has a read-only session open on the token now in the slot.
bool readOnlySessionOpen(Ctx& c, CK_SLOT_ID id) {
    CK_ULONG insertion = c.st.slots[id].insertion;
    for (const auto& [h, s] : c.proc.sessions)
        if (s.slot == id && s.insertion == insertion && !(s.flags & CKF_RW_SESSION)) return true;
    return false;
}

}  // namespace

CK_RV openSession(Ctx& c, CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR out) {
    require(out, CKR_ARGUMENTS_BAD);
    Slot& slot = c.tokenSlot(id);
    require(flags & CKF_SERIAL_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // The security officer has only read-write sessions: while he is logged in,
    // a read-only one cannot be opened.
    require((flags & CKF_RW_SESSION) || c.loggedIn(id) != CKU_SO, CKR_SESSION_READ_WRITE_SO_EXISTS);
    Session s;
    s.slot = id;
    s.insertion = slot.insertion;
    s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_SESSION_HANDLE h = c.proc.newSessionHandle();
    c.proc.sessions.emplace(h, std::move(s));
    *out = h;
    return CKR_OK;
}

CK_RV closeSession(Ctx& c, CK_SESSION_HANDLE h) {
    require(c.proc.sessions.count(h), CKR_SESSION_HANDLE_INVALID);
    c.proc.closeSession(h);
    return CKR_OK;
}

CK_RV closeAllSessions(Ctx& c, CK_SLOT_ID id) {
    c.slot(id);
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [h, s] : c.proc.sessions)
        if (s.slot == id) handles.push_back(h);
    for (auto h : handles) c.proc.closeSession(h);
    c.proc.logins.erase(id);
    return CKR_OK;
}

CK_RV getSessionInfo(Ctx& c, CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    require(info, CKR_ARGUMENTS_BAD);
    Session& s = c.session(h);
    bool rw = s.flags & CKF_RW_SESSION;
    auto user = c.loggedIn(s.slot);
    info->slotID = s.slot;
    info->flags = s.flags;
    info->ulDeviceError = 0;
    if (user == CKU_SO)
        info->state = CKS_RW_SO_FUNCTIONS;
    else if (user == CKU_USER)
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV login(Ctx& c, CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    Session& s = c.session(h);
    require(user == CKU_SO || user == CKU_USER, CKR_USER_TYPE_INVALID);
    if (auto current = c.loggedIn(s.slot))
        return *current == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // Nor can he log in while the application has a read-only session open on the token;
    // refused before the PIN is checked, so no retry is used.
    require(user != CKU_SO || !readOnlySessionOpen(c, s.slot), CKR_SESSION_READ_ONLY_EXISTS);
    Slot& slot = c.st.slots[s.slot];
    verifyPin(c, slot.token, user, pinText(pin, len));
    c.proc.logins[s.slot] = Login{user, slot.token.loginEpoch, slot.insertion};
    return CKR_OK;
}

CK_RV logout(Ctx& c, CK_SESSION_HANDLE h) {
    Session& s = c.session(h);
    require(c.loggedIn(s.slot).has_value(), CKR_USER_NOT_LOGGED_IN);
    c.proc.logins.erase(s.slot);
    // Private session objects become unusable; they go with the login.
    std::vector<SessionObject> kept;
    for (auto& o : c.proc.sessionObjects)
        if (o.slot != s.slot || !boolAttr(o.obj.attrs, CKA_PRIVATE, false)) kept.push_back(std::move(o));
    c.proc.sessionObjects.swap(kept);
    return CKR_OK;
}

CK_RV initPin(Ctx& c, CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    Session& s = c.session(h);
    require(c.loggedIn(s.slot) == CKU_SO, CKR_USER_NOT_LOGGED_IN);
    require(s.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
    Token& t = c.token(s);
    std::string text = pinText(pin, len);
    checkPinLength(t, text);
    t.userPin = text;
    t.userPinSet = 1;
    t.userLeft = t.userLimit;
    c.changed();
    return CKR_OK;
}

CK_RV setPin(Ctx& c, CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen) {
    Session& s = c.session(h);
    require(s.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
    Token& t = c.token(s);
    // The security officer changes his own PIN; otherwise it is the user's.
    CK_USER_TYPE who = c.loggedIn(s.slot) == CKU_SO ? CKU_SO : CKU_USER;
    std::string text = pinText(newPin, newLen);
    verifyPin(c, t, who, pinText(oldPin, oldLen));
    checkPinLength(t, text);
    (who == CKU_SO ? t.soPin : t.userPin) = text;
    c.changed();
    return CKR_OK;
}

}  // namespace softtoken
