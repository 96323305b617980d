// The PKCS#11 front end: the standard function list and the vendor's extended
// list. Each entry records what it was called with and hands over to its
// handler; the handlers check the rest.
#include "calls.h"
#include "handlers.h"

#include <chrono>
#include <thread>

// Exposes the module through the PKCS#11 function list and the vendor's extended list. Each
// wrapper builds a CallInfo naming its slot or session, object, mechanism, templates, output
// buffers and returned handles. It passes that to runCall with a lambda that takes the Ctx and
// forwards the original arguments to the handler. Functions the module does not implement come
// from the Unsupported template, which reports not-initialised or not-supported under the process
// mutex. Only C_GetFunctionList and C_EX_GetFunctionListExtended are exported, with C linkage and
// default visibility, and neither goes through runCall.
#define KLSOFT_EXPORT extern "C" __attribute__((visibility("default")))

namespace softtoken {
namespace {

using I = CallInfo;

// Needs::Nothing lets this entry run before the module is initialised.
CK_RV Initialize(CK_VOID_PTR args) {
    return runCall(
        "C_Initialize", I(), [&](Ctx& c) { return initialize(c, args); }, Needs::Nothing);
}
// Needs an initialised module. A second lambda is also passed, which calls finalize on process()
// without a Ctx.
CK_RV Finalize(CK_VOID_PTR reserved) {
    return runCall(
        "C_Finalize", I(), [&](Ctx& c) { return finalize(c.proc, reserved); }, Needs::Initialized,
        [&] { return finalize(process(), reserved); });
}
CK_RV GetInfo(CK_INFO_PTR info) {
    return runCall("C_GetInfo", I(), [&](Ctx&) {
        require(info, CKR_ARGUMENTS_BAD);
        // Reports Cryptoki 2.40, the same version as functionList, and library version 1.0. The
        // text fields are filled to their fixed widths by padField.
        info->cryptokiVersion = {2, 40};
        padField(info->manufacturerID, sizeof info->manufacturerID, KL_TOKEN_MANUFACTURER);
        info->flags = 0;
        padField(info->libraryDescription, sizeof info->libraryDescription, "Kalvern PKCS#11 module");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}
// Declared here because functionList names it before its definition further down.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    // The slot buffer and its count pointer go into the call information as the output pair.
    return runCall("C_GetSlotList", I().withOutput(list, count),
                   [&](Ctx& c) { return getSlotList(c, present, list, count); });
}
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return runCall("C_GetSlotInfo", I::forSlot(slot), [&](Ctx& c) { return getSlotInfo(c, slot, info); });
}
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return runCall("C_GetTokenInfo", I::forSlot(slot), [&](Ctx& c) { return getTokenInfo(c, slot, info); });
}
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return runCall("C_GetMechanismList", I::forSlot(slot).withOutput(list, count),
                   [&](Ctx& c) { return getMechanismList(c, slot, list, count); });
}
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    // The mechanism type is a plain value, not a CK_MECHANISM_PTR, so it is set on the CallInfo
    // field directly instead of through withMechanism.
    I i = I::forSlot(slot);
    i.mechanism = type;
    return runCall("C_GetMechanismInfo", i, [&](Ctx& c) { return getMechanismInfo(c, slot, type, info); });
}
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    // The label pointer is passed straight to the handler but is not recorded in the call
    // information.
    return runCall("C_InitToken", I::forSlot(slot),
                   [&](Ctx& c) { return initToken(c, slot, pin, len, label); });
}
CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return runCall("C_InitPIN", I::forSession(h), [&](Ctx& c) { return initPin(c, h, pin, len); });
}
CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen) {
    return runCall("C_SetPIN", I::forSession(h),
                   [&](Ctx& c) { return setPin(c, h, oldPin, oldLen, newPin, newLen); });
}
// The application pointer and notify callback are dropped; only the slot, flags and returned
// handle reach the handler.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    return runCall("C_OpenSession", I::forSlot(slot).withReturned(out),
                   [&](Ctx& c) { return openSession(c, slot, flags, out); });
}
CK_RV CloseSession(CK_SESSION_HANDLE h) {
    return runCall("C_CloseSession", I::forSession(h), [&](Ctx& c) { return closeSession(c, h); });
}
CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    return runCall("C_CloseAllSessions", I::forSlot(slot), [&](Ctx& c) { return closeAllSessions(c, slot); });
}
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    return runCall("C_GetSessionInfo", I::forSession(h), [&](Ctx& c) { return getSessionInfo(c, h, info); });
}
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    // The PIN is not recorded in the call information, only the session.
    return runCall("C_Login", I::forSession(h), [&](Ctx& c) { return login(c, h, user, pin, len); });
}
CK_RV Logout(CK_SESSION_HANDLE h) {
    return runCall("C_Logout", I::forSession(h), [&](Ctx& c) { return logout(c, h); });
}
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    // Both the input template and the handle of the new object are described.
    return runCall("C_CreateObject", I::forSession(h).withTemplate(t, n).withReturned(out),
                   [&](Ctx& c) { return createObject(c, h, t, n, out); });
}
CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    return runCall("C_DestroyObject", I::forSession(h).withObject(o),
                   [&](Ctx& c) { return destroyObject(c, h, o); });
}
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    // Records both the requested attribute types and the value buffers the handler fills.
    return runCall("C_GetAttributeValue",
                   I::forSession(h).withObject(o).withTypes(t, n).withValueOutputs(t, n),
                   [&](Ctx& c) { return getAttributeValue(c, h, o, t, n); });
}
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    return runCall("C_SetAttributeValue", I::forSession(h).withObject(o).withTemplate(t, n),
                   [&](Ctx& c) { return setAttributeValue(c, h, o, t, n); });
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    return runCall("C_FindObjectsInit", I::forSession(h).withTemplate(t, n),
                   [&](Ctx& c) { return findObjectsInit(c, h, t, n); });
}
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR found) {
    // max is recorded as the capacity of the handle buffer, next to the found count.
    return runCall("C_FindObjects", I::forSession(h).withOutput(out, found, max),
                   [&](Ctx& c) { return findObjects(c, h, out, max, found); });
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return runCall("C_FindObjectsFinal", I::forSession(h), [&](Ctx& c) { return findObjectsFinal(c, h); });
}
CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return runCall("C_DecryptInit", I::forSession(h).withObject(key).withMechanism(m),
                   [&](Ctx& c) { return decryptInit(c, h, m, key); });
}
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // Only the output side is described; the input ciphertext goes only to the handler.
    return runCall("C_Decrypt", I::forSession(h).withOutput(out, outLen),
                   [&](Ctx& c) { return decrypt(c, h, in, inLen, out, outLen); });
}
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    return runCall("C_DigestInit", I::forSession(h).withMechanism(m),
                   [&](Ctx& c) { return digestInit(c, h, m); });
}
CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return runCall("C_Digest", I::forSession(h).withOutput(out, outLen),
                   [&](Ctx& c) { return digest(c, h, d, n, out, outLen); });
}
CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
    return runCall("C_DigestUpdate", I::forSession(h), [&](Ctx& c) { return digestUpdate(c, h, d, n); });
}
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return runCall("C_DigestFinal", I::forSession(h).withOutput(out, outLen),
                   [&](Ctx& c) { return digestFinal(c, h, out, outLen); });
}
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    // The final false picks the standard sign path; the extended entries pass true to the same
    // handlers.
    return runCall("C_SignInit", I::forSession(h).withObject(key).withMechanism(m),
                   [&](Ctx& c) { return signInit(c, h, m, key, false); });
}
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return runCall("C_Sign", I::forSession(h).withOutput(sig, sigLen),
                   [&](Ctx& c) { return sign(c, h, d, n, sig, sigLen, false); });
}
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt, CK_ULONG pn,
                      CK_ATTRIBUTE_PTR vt, CK_ULONG vn, CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    // The log shows the public template, then the private one (template2).
    return runCall("C_GenerateKeyPair",
                   I::forSession(h)
                       .withMechanism(m)
                       .withTemplate(pt, pn)
                       .withTemplate(vt, vn)
                       .withReturned(pub)
                       .withReturned(priv),
                   [&](Ctx& c) { return generateKeyPair(c, h, m, pt, pn, vt, vn, pub, priv); });
}
CK_RV UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, CK_BYTE_PTR w, CK_ULONG wn,
                CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    // The wrapped bytes are not added to the call information; the handler checks their pointer
    // and length.
    return runCall("C_UnwrapKey",
                   I::forSession(h).withObject(key).withMechanism(m).withTemplate(t, n).withReturned(out),
                   [&](Ctx& c) { return unwrapKey(c, h, m, key, w, wn, t, n, out); });
}
CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                CK_OBJECT_HANDLE_PTR out) {
    return runCall("C_DeriveKey",
                   I::forSession(h).withObject(key).withMechanism(m).withTemplate(t, n).withReturned(out),
                   [&](Ctx& c) { return deriveKey(c, h, m, key, t, n, out); });
}
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG n) {
    return runCall("C_SeedRandom", I::forSession(h), [&](Ctx& c) { return seedRandom(c, h, seed, n); });
}
CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG n) {
    return runCall("C_GenerateRandom", I::forSession(h),
                   [&](Ctx& c) { return generateRandom(c, h, out, n); });
}
// Each poll is its own runCall, so the 50 ms sleep happens outside it. Without CKF_DONT_BLOCK the
// loop keeps polling until it gets an event or any result other than CKR_NO_EVENT.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    for (;;) {
        CK_RV rv = runCall("C_WaitForSlotEvent", I(), [&](Ctx& c) {
            require(!reserved, CKR_ARGUMENTS_BAD);
            return nextSlotEvent(c, slot);
        });
        if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK)) return rv;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Every other function: like any call, it needs the module initialised first.
CK_RV notSupported() {
    // Takes the recursive process mutex directly, because no runCall wraps these entries.
    std::lock_guard<std::recursive_mutex> guard(processMutex());
    return process().initialized ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}
template <class F>
struct Unsupported;
// The partial specialisation splits the standard function pointer type into its argument list, so
// call has exactly the signature its list slot expects and needs no cast. For example, the
// EncryptInit instance takes a session, a mechanism and a key and ignores all three.
template <class... A>
struct Unsupported<CK_RV (*)(A...)> {
    static CK_RV call(A...) { return notSupported(); }
};
#define KLSOFT_UNSUPPORTED(name) Unsupported<CK_C_##name>::call

// The initialiser is positional: entries must follow the field order of CK_FUNCTION_LIST for
// PKCS#11 2.40, or a caller would reach the wrong function.
CK_FUNCTION_LIST functionList = {
    {2, 40},
    Initialize,
    Finalize,
    GetInfo,
    GetFunctionList,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    GetMechanismList,
    GetMechanismInfo,
    InitToken,
    InitPIN,
    SetPIN,
    OpenSession,
    CloseSession,
    CloseAllSessions,
    GetSessionInfo,
    KLSOFT_UNSUPPORTED(GetOperationState),
    KLSOFT_UNSUPPORTED(SetOperationState),
    Login,
    Logout,
    CreateObject,
    KLSOFT_UNSUPPORTED(CopyObject),
    DestroyObject,
    KLSOFT_UNSUPPORTED(GetObjectSize),
    GetAttributeValue,
    SetAttributeValue,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    KLSOFT_UNSUPPORTED(EncryptInit),
    KLSOFT_UNSUPPORTED(Encrypt),
    KLSOFT_UNSUPPORTED(EncryptUpdate),
    KLSOFT_UNSUPPORTED(EncryptFinal),
    DecryptInit,
    Decrypt,
    KLSOFT_UNSUPPORTED(DecryptUpdate),
    KLSOFT_UNSUPPORTED(DecryptFinal),
    DigestInit,
    Digest,
    DigestUpdate,
    KLSOFT_UNSUPPORTED(DigestKey),
    DigestFinal,
    SignInit,
    Sign,
    KLSOFT_UNSUPPORTED(SignUpdate),
    KLSOFT_UNSUPPORTED(SignFinal),
    KLSOFT_UNSUPPORTED(SignRecoverInit),
    KLSOFT_UNSUPPORTED(SignRecover),
    KLSOFT_UNSUPPORTED(VerifyInit),
    KLSOFT_UNSUPPORTED(Verify),
    KLSOFT_UNSUPPORTED(VerifyUpdate),
    KLSOFT_UNSUPPORTED(VerifyFinal),
    KLSOFT_UNSUPPORTED(VerifyRecoverInit),
    KLSOFT_UNSUPPORTED(VerifyRecover),
    KLSOFT_UNSUPPORTED(DigestEncryptUpdate),
    KLSOFT_UNSUPPORTED(DecryptDigestUpdate),
    KLSOFT_UNSUPPORTED(SignEncryptUpdate),
    KLSOFT_UNSUPPORTED(DecryptVerifyUpdate),
    KLSOFT_UNSUPPORTED(GenerateKey),
    GenerateKeyPair,
    KLSOFT_UNSUPPORTED(WrapKey),
    UnwrapKey,
    DeriveKey,
    SeedRandom,
    GenerateRandom,
    KLSOFT_UNSUPPORTED(GetFunctionStatus),
    KLSOFT_UNSUPPORTED(CancelFunction),
    WaitForSlotEvent,
};

// Does not go through runCall, so it answers before initialisation; PKCS#11 callers fetch the list
// before C_Initialize.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &functionList;
    return CKR_OK;
}

// ---- The vendor's extended list ------------------------------------------

CK_RV ExFormat(CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, void* block) {
    // The SO PIN and the caller's block go straight to formatToken; only the slot is recorded.
    return runCall("EX_Format", I::forSlot(slot),
                   [&](Ctx& c) { return formatToken(c, slot, soPin, soPinLen, block); });
}
CK_RV ExTokenInfo(CK_SLOT_ID slot, void* record) {
    return runCall("EX_TokenInfo", I::forSlot(slot),
                   [&](Ctx& c) { return extendedTokenInfo(c, slot, record); });
}
CK_RV ExUnblockPin(CK_SESSION_HANDLE h) {
    return runCall("EX_UnblockPin", I::forSession(h), [&](Ctx& c) { return unblockPin(c, h); });
}
// The PIN arguments are ignored, because the old and new PINs come from the token's keypad script.
CK_RV ExKeypadChangePin(CK_SLOT_ID slot, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG,
                        CK_ULONG mode) {
    return runCall("EX_KeypadChangePin", I::forSlot(slot),
                   [&](Ctx& c) { return keypadChangePin(c, slot, mode); });
}
CK_RV ExJournal(CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len) {
    // The journal buffer and length pointer are described as an output pair, as for the standard
    // calls.
    return runCall("EX_Journal", I::forSlot(slot).withOutput(buf, len),
                   [&](Ctx& c) { return readJournal(c, slot, buf, len); });
}
CK_RV ExSignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    // Passes true as the last flag of signInit, where C_SignInit passes false.
    return runCall("EX_SignInitWithoutConfirmation", I::forSession(h).withObject(key).withMechanism(m),
                   [&](Ctx& c) { return signInit(c, h, m, key, true); });
}
CK_RV ExSign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    // Passes true to sign, to pair with the entry above.
    return runCall("EX_SignWithoutConfirmation", I::forSession(h).withOutput(sig, sigLen),
                   [&](Ctx& c) { return sign(c, h, d, n, sig, sigLen, true); });
}
// The default for each extended entry the constructor below does not set.
CK_RV ExNotSupported() {
    return notSupported();
}

// Entry n of the extended list sits at byte offset 8 * n.
struct ExtendedList {
    KL_EXT_FUNCTION_LIST entries;
    // Every entry starts as ExNotSupported, so an index left unset still returns a result code.
    // Seven of them are then replaced by the implemented functions.
    ExtendedList() {
        for (auto& entry : entries) entry = reinterpret_cast<void*>(&ExNotSupported);
        entries[KL_EXT_ENTRY_FORMAT] = reinterpret_cast<void*>(&ExFormat);
        entries[KL_EXT_ENTRY_TOKEN_INFO] = reinterpret_cast<void*>(&ExTokenInfo);
        entries[KL_EXT_ENTRY_UNBLOCK_PIN] = reinterpret_cast<void*>(&ExUnblockPin);
        entries[KL_EXT_ENTRY_KEYPAD_CHANGE_PIN] = reinterpret_cast<void*>(&ExKeypadChangePin);
        entries[KL_EXT_ENTRY_JOURNAL] = reinterpret_cast<void*>(&ExJournal);
        entries[KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM] = reinterpret_cast<void*>(&ExSignInit);
        entries[KL_EXT_ENTRY_SIGN_NOCONFIRM] = reinterpret_cast<void*>(&ExSign);
    }
};
// A single namespace-scope instance; its entries array is what the extended export hands out.
ExtendedList extendedList;

}  // namespace
}  // namespace softtoken

// Forwards to the list getter above, so both names return the same table.
KLSOFT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return softtoken::GetFunctionList(list);
}

// Returns the address of the array itself, so callers see the filled table; like C_GetFunctionList
// it needs no initialisation.
KLSOFT_EXPORT CK_RV C_EX_GetFunctionListExtended(KL_EXT_FUNCTION_LIST_PTR* list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &softtoken::extendedList.entries;
    return CKR_OK;
}
