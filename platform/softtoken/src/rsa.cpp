// RSA PKCS#1 v1.5 decryption with token keys.
#include "handlers.h"

namespace softtoken {

CK_RV decryptInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    Session& s = c.session(h);
    require(mech, CKR_ARGUMENTS_BAD);
    require(!s.decrypt.active, CKR_OPERATION_ACTIVE);
    // An unlisted mechanism already fails inside c.mechanism; a listed one must also carry
    // CKF_DECRYPT and then be RSA PKCS.
    require(c.mechanism(s.slot, mech->mechanism).flags & CKF_DECRYPT, CKR_MECHANISM_INVALID);
    require(mech->mechanism == CKM_RSA_PKCS, CKR_MECHANISM_INVALID);
    require(c.userLoggedIn(s.slot), CKR_USER_NOT_LOGGED_IN);
    const AttributeMap* a = nullptr;
    try {
        a = lookupObject(c, s, key).attrs;
    } catch (const RvError&) {
        fail(CKR_KEY_HANDLE_INVALID);
    }
    require(ulongAttr(*a, CKA_CLASS, 0) == CKO_PRIVATE_KEY && ulongAttr(*a, CKA_KEY_TYPE, 0) == CKK_RSA,
            CKR_KEY_TYPE_INCONSISTENT);
    require(boolAttr(*a, CKA_DECRYPT, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Only the handle is kept; decrypt looks the key's attributes up again on each call.
    s.decrypt = DecryptOp{true, mech->mechanism, key};
    return CKR_OK;
}

CK_RV decrypt(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
    Session& s = c.session(h);
    require(s.decrypt.active, CKR_OPERATION_NOT_INITIALIZED);
    require(outLen && (in || inLen == 0), CKR_ARGUMENTS_BAD);
    const AttributeMap& key = *lookupObject(c, s, s.decrypt.key).attrs;
    size_t size = bytesAttr(key, CKA_MODULUS).size();
    // The ciphertext must be exactly the modulus length: 256 bytes for a 2048-bit key, and 255 or
    // 257 is refused.
    require(inLen == size, CKR_ENCRYPTED_DATA_LEN_RANGE);
    Bytes plain = crypto::rsaDecryptPkcs1(bytesAttr(key, kAttrRsaPrivateDer), Bytes(in, in + inLen));
    // The plain text ends the operation, a length answer keeps it, a failure ends it (runCall).
    if (out && *outLen >= plain.size()) s.decrypt = DecryptOp();
    return copyOut(plain, out, outLen);
}

}  // namespace softtoken
