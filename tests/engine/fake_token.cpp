/*
 * Implements the fake token behind FakeToken's function lists. The constructor points a file-scope
 * pointer at the object and fills the standard and extension lists with static callbacks. Each
 * callback records a FakeCall holding its function name, mechanism, parameter bytes, template and
 * object, then answers with the failure scripted for that name or with CKR_OK. Attribute values
 * and signatures come from the object's scripted fields, and attach hangs a key data record over
 * these lists on an OpenSSL key, so the engine's operations on that key reach the callbacks.
 */
#include "fake_token.h"

#include <openssl/ec.h>

#include <cstring>

namespace kltest {
namespace {

// The callbacks get no user pointer, so they reach the fake through this one; the most recently
// constructed FakeToken receives the calls, and none may arrive after its destructor clears the
// pointer.
FakeToken* g_fake = nullptr;

// The call is recorded before the failure lookup, so failed calls appear in the log too; a name
// absent from failures answers CKR_OK.
CK_RV record(const char* function, FakeCall call = {}) {
    call.function = function;
    g_fake->calls.push_back(call);
    auto it = g_fake->failures.find(function);
    return it == g_fake->failures.end() ? CKR_OK : it->second;
}

// Copies ulParameterLen bytes from pParameter, so the record holds the values and not the caller's
// pointer.
FakeCall mechanismCall(CK_MECHANISM_PTR m) {
    FakeCall c;
    c.mechanism = m->mechanism;
    auto* p = static_cast<unsigned char*>(m->pParameter);
    c.parameter.assign(p, p + m->ulParameterLen);
    return c;
}

// Appends each attribute as its type plus a copy of its value bytes.
void addTemplate(FakeCall& c, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        auto* v = static_cast<unsigned char*>(tmpl[i].pValue);
        c.tmpl.emplace_back(tmpl[i].type, Bytes(v, v + tmpl[i].ulValueLen));
    }
}

CK_RV getSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
    // The slot is written before the call is recorded, so it is filled even when a failure is
    // scripted.
    info->slotID = 3;
    return record("C_GetSessionInfo");
}

// The record area begins with its size as a CK_ULONG; the token type is written at
// KL_TOKEN_INFO_OFF_TYPE only when that size equals KL_TOKEN_INFO_RECORD_SIZE, and the scripted
// result is returned either way.
CK_RV tokenInfo(CK_SLOT_ID, void* recordArea) {
    CK_RV rv = record("EX_TokenInfo");
    CK_ULONG size = 0;
    std::memcpy(&size, recordArea, sizeof(size));
    if (size == KL_TOKEN_INFO_RECORD_SIZE)
        std::memcpy(static_cast<unsigned char*>(recordArea) + KL_TOKEN_INFO_OFF_TYPE, &g_fake->tokenType,
                    sizeof(CK_ULONG));
    return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    FakeCall c;
    c.object = object;
    // The requested types are logged with empty values, because recording happens before any value
    // is written.
    for (CK_ULONG i = 0; i < count; ++i) c.tmpl.emplace_back(tmpl[i].type, Bytes());
    CK_RV rv = record("C_GetAttributeValue", c);
    // A scripted failure returns before writing anything, so the caller's buffers stay as they
    // were.
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        // CKA_KL_NEED_CONFIRM reads as the one-byte confirm field; any other attribute type gets
        // keyValue.
        const Bytes value = tmpl[i].type == CKA_KL_NEED_CONFIRM ? Bytes{g_fake->confirm} : g_fake->keyValue;
        // A buffer that is too small stops the loop with CKR_BUFFER_TOO_SMALL after earlier
        // attributes have already been filled.
        if (tmpl[i].ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(tmpl[i].pValue, value.data(), value.size());
        tmpl[i].ulValueLen = value.size();
    }
    return CKR_OK;
}

// Writes the scripted signature and its length when *len leaves enough room; otherwise returns
// CKR_BUFFER_TOO_SMALL with *len unchanged.
CK_RV writeSignature(CK_BYTE_PTR sig, CK_ULONG_PTR len) {
    const Bytes& value = g_fake->signature;
    if (*len < value.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(sig, value.data(), value.size());
    *len = value.size();
    return CKR_OK;
}

CK_RV startSigning(const char* function, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    FakeCall c = mechanismCall(m);
    c.object = key;
    return record(function, c);
}

// The signature is written only when no failure is scripted for this function.
CK_RV finishSigning(const char* function, CK_BYTE_PTR sig, CK_ULONG_PTR len) {
    CK_RV rv = record(function);
    return rv != CKR_OK ? rv : writeSignature(sig, len);
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return startSigning("C_SignInit", m, key);
}
CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR sig, CK_ULONG_PTR len) {
    return finishSigning("C_Sign", sig, len);
}
// The extension entries record under EX_ names, so tests can tell them apart from C_SignInit and
// C_Sign.
CK_RV signInitNoConfirm(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return startSigning("EX_SignInit", m, key);
}
CK_RV signNoConfirm(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR sig, CK_ULONG_PTR len) {
    return finishSigning("EX_Sign", sig, len);
}

CK_RV deriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR tmpl,
                CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    FakeCall c = mechanismCall(m);
    c.object = base;
    if (m->mechanism == CKM_GOSTR3410_DERIVE) {
        // Keep the values the parameter points at, not its pointers.
        auto* p = static_cast<CK_GOSTR3410_DERIVE_PARAMS*>(m->pParameter);
        // The logged parameter becomes 8 bytes starting at kdf, then the public data, then the UKM
        // bytes, in that order.
        c.parameter.assign(reinterpret_cast<unsigned char*>(&p->kdf),
                           reinterpret_cast<unsigned char*>(&p->kdf) + 8);
        c.parameter.insert(c.parameter.end(), p->pPublicData, p->pPublicData + p->ulPublicDataLen);
        c.parameter.insert(c.parameter.end(), p->pUKM, p->pUKM + p->ulUKMLen);
    }
    addTemplate(c, tmpl, count);
    *key = 0xD1;
    // The output handle is written before recording, so it is set even when the call reports a
    // scripted failure.
    return record("C_DeriveKey", c);
}

CK_RV unwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    FakeCall c = mechanismCall(m);
    c.object = unwrapping;
    // The wrapped key bytes go first in tmpl under attribute type 0, ahead of the template's own
    // attributes.
    c.tmpl.emplace_back(0, Bytes(wrapped, wrapped + wrappedLen));
    addTemplate(c, tmpl, count);
    *key = 0xE2;
    // As with derivation, the unwrapped handle is already written when a scripted failure is
    // returned.
    return record("C_UnwrapKey", c);
}

CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
    FakeCall c;
    c.object = object;
    return record("C_DestroyObject", c);
}

// Closing is neither recorded nor failable, so releasing a session wrapper adds no entry to calls.
CK_RV closeSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

}  // namespace

FakeToken::FakeToken() {
    g_fake = this;
    // Entries left unset, the digest functions among them, stay null from the value-initialised
    // list and ext.
    list.C_GetSessionInfo = getSessionInfo;
    list.C_GetAttributeValue = getAttributeValue;
    list.C_SignInit = signInit;
    list.C_Sign = sign;
    list.C_DeriveKey = deriveKey;
    list.C_UnwrapKey = unwrapKey;
    list.C_DestroyObject = destroyObject;
    list.C_CloseSession = closeSession;
    // Extension entries are stored as void pointers at their KL_EXT_ENTRY positions.
    ext[KL_EXT_ENTRY_TOKEN_INFO] = reinterpret_cast<void*>(tokenInfo);
    ext[KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM] = reinterpret_cast<void*>(signInitNoConfirm);
    ext[KL_EXT_ENTRY_SIGN_NOCONFIRM] = reinterpret_cast<void*>(signNoConfirm);
}

FakeToken::~FakeToken() {
    g_fake = nullptr;
}

// The function names in call order, so a whole sequence can be compared at once.
std::vector<std::string> FakeToken::functions() const {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.function);
    return names;
}

void FakeToken::attach(EVP_PKEY* key, CK_OBJECT_HANDLE object) {
    auto* data = static_cast<kl_ge_key_data*>(OPENSSL_zalloc(sizeof(kl_ge_key_data)));
    // Each attached record gets its own session wrapper over the fake's lists; the record's other
    // fields start at zero from OPENSSL_zalloc.
    data->session = kl_ge_p11_session_wrap(&list, &ext, 0x5E);
    data->object = object;
    // Index 0 of the EC key's ex data is where the engine's key free function finds the record, as
    // the frame test's key-freeing case shows.
    EC_KEY_set_ex_data(static_cast<EC_KEY*>(EVP_PKEY_get0(key)), 0, data);
}

}  // namespace kltest
