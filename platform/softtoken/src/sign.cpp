// Signing: GOST R 34.10 raw signatures and RSA PKCS#1 v1.5, with the user's
// confirmation for keys that ask for it, or the vendor's path without it.
#include "gost_params.h"
#include "handlers.h"

namespace softtoken {

namespace {

// Which key type each signing mechanism takes.
struct SignMechanism {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
};
// signInit accepts a mechanism only when one row pairs it with the key's CKA_KEY_TYPE; two of the
// GOST mechanisms take the same key type.
const SignMechanism kSignMechanisms[] = {
    {CKM_GOSTR3410, CKK_GOSTR3410},
    {CKM_KL_GOSTR3410_12_256, CKK_GOSTR3410},
    {CKM_KL_GOSTR3410_512, CKK_KL_GOSTR3410_512},
    {CKM_RSA_PKCS, CKK_RSA},
};

// The private key of the operation, checked for signing.
const AttributeMap& signingKey(Ctx& c, const Session& s, CK_OBJECT_HANDLE handle) {
    const AttributeMap* a = nullptr;
    try {
        a = lookupObject(c, s, handle).attrs;
    } catch (const RvError&) {
        // Whatever code the lookup threw, the caller sees CKR_KEY_HANDLE_INVALID.
        fail(CKR_KEY_HANDLE_INVALID);
    }
    require(ulongAttr(*a, CKA_CLASS, 0) == CKO_PRIVATE_KEY, CKR_KEY_TYPE_INCONSISTENT);
    return *a;
}

// The user's answer to a confirmation: the next scripted one, else the token's default.
bool confirmed(Ctx& c, Token& t) {
    // An empty script falls back to confirmDefault. Each scripted answer is used once and then
    // removed, which changes the shared state and so marks it dirty for commit.
    if (t.confirmScript.empty()) return t.confirmDefault != 0;
    bool answer = t.confirmScript.front();
    t.confirmScript.pop_front();
    c.changed();
    return answer;
}

// Gives the length a signature takes, which sign reports before computing it.
size_t signatureSize(const AttributeMap& key) {
    switch (ulongAttr(key, CKA_KEY_TYPE, 0)) {
        case CKK_GOSTR3410:
            // GOST keys have fixed signature lengths: 64 bytes here and 128 for the 512-bit kind.
            // Any other key type is sized by its modulus, as RSA.
            return 64;
        case CKK_KL_GOSTR3410_512:
            return 128;
        default:
            return bytesAttr(key, CKA_MODULUS).size();
    }
}

Bytes computeSignature(const AttributeMap& key, const Bytes& data) {
    CK_KEY_TYPE type = ulongAttr(key, CKA_KEY_TYPE, 0);
    if (type == CKK_RSA) {
        // PKCS#1 v1.5 padding takes at least 11 bytes: with a 128-byte modulus the data may be at
        // most 117 bytes.
        require(data.size() + 11 <= bytesAttr(key, CKA_MODULUS).size(), CKR_DATA_LEN_RANGE);
        return crypto::rsaSignPkcs1(bytesAttr(key, kAttrRsaPrivateDer), data);
    }
    crypto::GostKind kind = gostKindOf(type, bytesAttr(key, CKA_GOSTR3411_PARAMS));
    // The input must be a ready hash: 64 bytes for the 512-bit kind and 32 for the others.
    require(data.size() == (kind == crypto::GostKind::G2012_512 ? 64u : 32u), CKR_DATA_LEN_RANGE);
    return crypto::gostSign(kind, bytesAttr(key, CKA_GOSTR3410_PARAMS), bytesAttr(key, CKA_VALUE), data);
}

}  // namespace

CK_RV signInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
               bool withoutConfirmation) {
    Session& s = c.session(h);
    require(mech, CKR_ARGUMENTS_BAD);
    require(!s.sign.active, CKR_OPERATION_ACTIVE);
    if (withoutConfirmation)
        require(c.token(s).type == KL_TOKEN_TYPE_NOCONFIRM_SIGN, CKR_FUNCTION_NOT_SUPPORTED);
    require(c.mechanism(s.slot, mech->mechanism).flags & CKF_SIGN, CKR_MECHANISM_INVALID);
    require(mech->ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    require(c.userLoggedIn(s.slot), CKR_USER_NOT_LOGGED_IN);
    const AttributeMap& a = signingKey(c, s, key);
    bool fits = false;
    for (const auto& m : kSignMechanisms)
        fits = fits || (m.mechanism == mech->mechanism && m.keyType == ulongAttr(a, CKA_KEY_TYPE, ~0UL));
    require(fits, CKR_KEY_TYPE_INCONSISTENT);
    require(boolAttr(a, CKA_SIGN, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (withoutConfirmation)
        require(!boolAttr(a, CKA_KL_NEED_CONFIRM, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
    s.sign = SignOp{true, mech->mechanism, key, withoutConfirmation};
    return CKR_OK;
}

CK_RV sign(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen,
           bool withoutConfirmation) {
    Session& s = c.session(h);
    // A call on the no-confirmation path needs an operation begun on that path; a plain sign call
    // may finish either kind.
    require(s.sign.active && (!withoutConfirmation || s.sign.withoutConfirmation),
            CKR_OPERATION_NOT_INITIALIZED);
    require(sigLen && (data || len == 0), CKR_ARGUMENTS_BAD);
    const AttributeMap& key = signingKey(c, s, s.sign.key);
    size_t size = signatureSize(key);
    if (!sig || *sigLen < size) {  // a length answer keeps the operation
        bool query = !sig;
        *sigLen = size;
        return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // The signature ends the operation; a failure ends it too (runCall).
    SignOp op = s.sign;
    // Cleared before the signature is computed, so a data-length error or a refused confirmation
    // still leaves the session free for a new signInit.
    s.sign = SignOp();
    Bytes input(data, data + len);
    Bytes signature = computeSignature(key, input);
    // Asks for confirmation only on the normal path and only for keys that want it. A refusal
    // returns CKR_FUNCTION_REJECTED and nothing is written to sig.
    if (!op.withoutConfirmation && boolAttr(key, CKA_KL_NEED_CONFIRM, false))
        require(confirmed(c, c.token(s)), CKR_FUNCTION_REJECTED);
    return copyOut(signature, sig, sigLen);
}

}  // namespace softtoken
