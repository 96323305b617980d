// Token operations with a key record: RSA signing over a DigestInfo, GOST
// R 34.10 signing of a hash, VKO key agreement, token digests and GOST
// 28147-89 secret-key operations.

#include "libp11-int.h"

#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <kl/openssl_ptr.h>

#include <string>

namespace {

// The hash codes that the system knows.
bool knownHashType(unsigned long t) {
    // Seven codes pass this check, but only the three GOST codes have an entry in kHashMechanisms.
    // For MD5 and the SHA codes, the callers below still fail when hashMechanism returns nullptr.
    for (unsigned long code :
         {PKCS11_HASH_GOST3411_94, PKCS11_HASH_GOST3411_12_256, PKCS11_HASH_GOST3411_12_512, PKCS11_HASH_MD5,
          PKCS11_HASH_SHA1, PKCS11_HASH_SHA256, PKCS11_HASH_SHA512})
        if (t == code) return true;
    return false;
}

// Hash codes the token serves, with its GOST signing mechanism and its
// digest mechanism (the OID is the parameter of the digest's second form).
struct HashMechanism {
    unsigned long hashType;
    CK_MECHANISM_TYPE signMech;
    CK_MECHANISM_TYPE digestMech;
    // oid holds oidLen bytes of DER. The array's 10 bytes fit the longest entry; the first entry
    // uses 9.
    unsigned char oid[10];
    CK_ULONG oidLen;
};
// Both GOST R 34.11-94 and 2012-256 sign with CKM_GOSTR3410, while 2012-512 has its own signing
// mechanism. Each entry has its own digest mechanism.
const HashMechanism kHashMechanisms[] = {
    {PKCS11_HASH_GOST3411_94,
     CKM_GOSTR3410,
     CKM_GOSTR3411,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01},
     9},
    {PKCS11_HASH_GOST3411_12_256,
     CKM_GOSTR3410,
     CKM_KL_GOSTR3411_12_256,
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02},
     10},
    {PKCS11_HASH_GOST3411_12_512,
     CKM_KL_GOSTR3410_512,
     CKM_KL_GOSTR3411_12_512,
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03},
     10},
};

// Linear search over the table, giving nullptr for any code without an entry.
const HashMechanism* hashMechanism(unsigned long hashType) {
    for (const HashMechanism& h : kHashMechanisms)
        if (h.hashType == hashType) return &h;
    return nullptr;
}

// DER object identifier stored as CKA_GOST28147_PARAMS in every key that
// PKCS11_generate_gost_symmetric_key creates.
const unsigned char kGost28147ParamA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

// DER of a DigestInfo over the digest m with the algorithm of nid; empty on failure.
std::basic_string<unsigned char> digestInfo(int nid, const unsigned char* m, unsigned int len) {
    // Builds SEQUENCE { AlgorithmIdentifier { OID of nid, NULL }, OCTET STRING digest }. For
    // SHA-256 that is a 19-byte header plus the 32-byte digest, 51 bytes in all. A nid with no
    // object or an empty OID gives an empty result, as does a failure to set or encode.
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (obj == nullptr || OBJ_length(obj) == 0) return {};
    Openssl::Ptr<X509_SIG> sig(X509_SIG_new());
    if (!sig) return {};
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig.get(), &alg, &digest);
    if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(digest, m, static_cast<int>(len)))
        return {};
    unsigned char* der = nullptr;
    int n = i2d_X509_SIG(sig.get(), &der);
    if (n <= 0) return {};
    // The DER is copied into the string, so OpenSSL's buffer can be freed before returning.
    std::basic_string<unsigned char> out(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// The slot and session of a key's token for a GOST operation: vendor token
// and an open session, or NULL (session failures queue their own entry).
PKCS11_SLOT* gostSlot(const PKCS11_KEY* key) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    // Only a token whose manufacturer matches the vendor's is used. pkcs11_ensure_session must
    // answer 0 before the slot is handed back.
    if (!pkcs11_is_vendor_token(token)) return nullptr;
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    return pkcs11_ensure_session(slot) == 0 ? slot : nullptr;
}

// Token slot of a digest operation, or NULL without an open session (reason 1029 under f).
PKCS11_SLOT* openSlot(PKCS11_TOKEN* token, int f) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    // Unlike the other helpers, this opens no session. Update and final rely on the one that
    // PKCS11_digest_init ensured.
    if (!PRIVSLOT(slot)->haveSession) {
        P11err(f, PKCS11_NO_SESSION);
        return nullptr;
    }
    return slot;
}

void putLe32(unsigned char* p, CK_ULONG v) {
    // Writes the low byte first: v = 64 gives 40 00 00 00 in hex. Bits above the low 32 are
    // dropped.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int symmetric(PKCS11_TOKEN* token, unsigned long key, unsigned char* in, unsigned long in_len,
              unsigned char* out, unsigned long* out_len, unsigned char* iv, unsigned long iv_len,
              bool encrypt) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    int f = encrypt ? PKCS11_F_SYMMETRIC_ENCRYPT : PKCS11_F_SYMMETRIC_DECRYPT;
    if (pkcs11_ensure_session(slot) != 0) return -1;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    // The IV is the mechanism parameter. *out_len is the room of out on entry; it takes the output
    // length only on success, so after a failure it still holds the room.
    CK_MECHANISM mech = {CKM_GOST28147, iv, iv_len};
    CK_ULONG len = *out_len;
    pkcs11_clear_output(out, len);
    CK_RV rv =
        encrypt ? funcs->C_EncryptInit(session, &mech, key) : funcs->C_DecryptInit(session, &mech, key);
    // The encrypt or decrypt step runs only if its init succeeded. Either failure reaches the same
    // error path under the encrypt or decrypt function code.
    if (rv == CKR_OK)
        rv = encrypt ? funcs->C_Encrypt(session, in, in_len, out, &len)
                     : funcs->C_Decrypt(session, in, in_len, out, &len);
    rv = Pkcs11::checkOutput(rv, len, *out_len);
    if (rv != CKR_OK) {
        P11err_rv(f, rv);
        return -1;
    }
    *out_len = len;
    return 0;
}

}  // namespace

extern "C" {

// *siglen gives the room of sig, the caller's buffer, and takes the signature's length.
int PKCS11_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                unsigned int* siglen, const PKCS11_KEY* key) {
    // Returns 1 on success and 0 on every failure. *siglen is written only on success.
    if (key == nullptr || siglen == nullptr) return 0;
    auto* k = const_cast<PKCS11_KEY*>(key);
    int size = PKCS11_get_key_size(k);
    std::basic_string<unsigned char> encoded;
    if (type == NID_md5_sha1) {
        // The two digests side by side, signed without a DigestInfo.
        constexpr unsigned int kMd5Sha1Length = MD5_DIGEST_LENGTH + SHA_DIGEST_LENGTH;
        // The input must be exactly 36 bytes, 16 of MD5 and 20 of SHA-1. That length plus
        // RSA_PKCS1_PADDING_SIZE (11), so 47, must not exceed the key size.
        if (m_len != kMd5Sha1Length || static_cast<int>(kMd5Sha1Length) + RSA_PKCS1_PADDING_SIZE > size)
            return 0;
        encoded.assign(m, m_len);
    } else {
        encoded = digestInfo(type, m, m_len);
        // The same rule holds for the DigestInfo. For example, the 51-byte SHA-256 encoding needs
        // a key size of at least 62.
        if (encoded.empty() || static_cast<int>(encoded.size()) + RSA_PKCS1_PADDING_SIZE > size) return 0;
    }
    EVP_PKEY* pkey = PKCS11_get_private_key(k);
    // A key that is not RSA gives no RSA, and the call fails with 0.
    RSA* rsa = pkey != nullptr ? const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey)) : nullptr;
    if (rsa == nullptr) return 0;
    // *siglen goes in as the room of sig. The returned length replaces it only when positive.
    int r = pkcs11_rsa_sign(static_cast<int>(encoded.size()), encoded.data(), sig, *siglen, rsa,
                            RSA_PKCS1_PADDING);
    if (r <= 0) return 0;
    *siglen = static_cast<unsigned int>(r);
    return 1;
}

int PKCS11_sign_GOST3410(const unsigned char* hash, unsigned long hash_len, unsigned char* sig,
                         unsigned long* siglen, const PKCS11_KEY* key, unsigned long hash_type) {
    // Unknown codes fail before any token access. Known codes without a mechanism entry fail only
    // after gostSlot has ensured a session.
    if (!knownHashType(hash_type)) return -1;
    PKCS11_SLOT* slot = gostSlot(key);
    const HashMechanism* hm = hashMechanism(hash_type);
    if (slot == nullptr || hm == nullptr) return -1;

    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    // The record's first word is set to its size and the rest zeroed before the extended
    // token-info entry fills it. The token type is then read from the word at
    // KL_TOKEN_INFO_OFF_TYPE.
    CK_ULONG record[KL_TOKEN_INFO_RECORD_SIZE / sizeof(CK_ULONG)] = {KL_TOKEN_INFO_RECORD_SIZE};
    CK_RV rv = SLOT_EXT_CALL(slot, KL_EXT_TOKEN_INFO, KL_EXT_ENTRY_TOKEN_INFO)(PRIVSLOT(slot)->id, record);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GOST_SIGN, rv);
        return -1;
    }
    CK_MECHANISM mech = {hm->signMech, nullptr, 0};
    CK_ULONG len = *siglen;
    pkcs11_clear_output(sig, len);
    CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(hash);
    bool confirmFree = false;
    // Only for the no-confirm token type is the key's CKA_KL_NEED_CONFIRM read. needConfirm starts
    // at 1, so the confirm-free path is taken only when the token reports 0. A failed read ends
    // the call with -1.
    if (record[KL_TOKEN_INFO_OFF_TYPE / sizeof(CK_ULONG)] == KL_TOKEN_TYPE_NOCONFIRM_SIGN) {
        CK_BYTE needConfirm = 1;
        CK_ATTRIBUTE attr = {CKA_KL_NEED_CONFIRM, &needConfirm, sizeof needConfirm};
        rv = funcs->C_GetAttributeValue(session, object, &attr, 1);
        rv = Pkcs11::checkValue(rv, attr.ulValueLen, sizeof needConfirm);
        if (rv != CKR_OK) {
            P11err_rv(PKCS11_F_GOST_SIGN, rv);
            return -1;
        }
        confirmFree = needConfirm == 0;
    }
    // Both paths init and then sign with the same mechanism, key object and hash. The sign step
    // runs only after a successful init.
    if (confirmFree) {
        rv = SLOT_EXT_CALL(slot, KL_EXT_SIGN_INIT_NOCONFIRM, KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM)(session, &mech,
                                                                                               object);
        if (rv == CKR_OK)
            rv = SLOT_EXT_CALL(slot, KL_EXT_SIGN_NOCONFIRM, KL_EXT_ENTRY_SIGN_NOCONFIRM)(session, data,
                                                                                         hash_len, sig, &len);
    } else {
        rv = funcs->C_SignInit(session, &mech, object);
        if (rv == CKR_OK) rv = funcs->C_Sign(session, data, hash_len, sig, &len);
    }
    // The result and the reported length are weighed against the caller's room. With a 32-byte
    // hash, only a 64-byte signature passes the check that follows.
    rv = Pkcs11::checkOutput(rv, len, *siglen);
    // A GOST R 34.10 signature is twice the hash's length (r and s, each of
    // the key's order size): a module answering another length signed nothing
    // a verifier accepts.
    if (rv == CKR_OK && len != 2 * hash_len) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GOST_SIGN, rv);
        return -1;
    }
    *siglen = len;
    return 0;
}

int PKCS11_VKO_GOST3410(const unsigned char* pub, unsigned long pub_len, const unsigned char* ukm,
                        unsigned long ukm_len, unsigned char* out, unsigned long* out_len,
                        const PKCS11_KEY* key, unsigned long key_alg) {
    // An RSA key passes this check but is refused just after gostSlot, so the token's session is
    // still ensured for it.
    if (key_alg != PKCS11_KEY_GOST3410_2001 && key_alg != PKCS11_KEY_GOST3410_2012_256 &&
        key_alg != PKCS11_KEY_GOST3410_2012_512 && key_alg != PKCS11_KEY_RSA)
        return -1;
    PKCS11_SLOT* slot = gostSlot(key);
    if (slot == nullptr || key_alg == PKCS11_KEY_RSA) return -1;

    // The 2001 form uses the standard derive parameters, pointing at the caller's public value and
    // UKM, with no KDF.
    CK_GOSTR3410_DERIVE_PARAMS params2001 = {CKD_NULL, const_cast<CK_BYTE_PTR>(pub), pub_len,
                                             const_cast<CK_BYTE_PTR>(ukm), ukm_len};
    // Sized for the largest case, a 128-byte public value and an 8-byte UKM. The length check
    // below keeps both 2012 forms inside it.
    unsigned char packed[KL_VKO12_PARAM_SIZE(128, 8)];
    CK_MECHANISM mech;
    if (key_alg == PKCS11_KEY_GOST3410_2001) {
        mech = {CKM_GOSTR3410_DERIVE, &params2001, sizeof params2001};
    } else {
        // The packed form has room for exactly one public value and an 8-byte UKM.
        CK_ULONG field = key_alg == PKCS11_KEY_GOST3410_2012_256 ? 64 : 128;
        if (pub_len != field || ukm_len != 8) return -1;
        // The KDF code and the public length go at their offsets, followed by the public value,
        // then a 4-byte UKM length and the UKM right after it. For 2012-256, pub_len 64 puts the
        // UKM length at KL_VKO12_PARAM_PUB_OFFSET + 64 and the UKM at + 68.
        putLe32(packed + KL_VKO12_PARAM_KDF_OFFSET, CKD_NULL);
        putLe32(packed + KL_VKO12_PARAM_LEN_OFFSET, pub_len);
        std::memcpy(packed + KL_VKO12_PARAM_PUB_OFFSET, pub, pub_len);
        putLe32(packed + KL_VKO12_PARAM_PUB_OFFSET + pub_len, ukm_len);
        std::memcpy(packed + KL_VKO12_PARAM_PUB_OFFSET + pub_len + 4, ukm, ukm_len);
        mech = {CKM_KL_GOSTR3410_12_DERIVE, packed, KL_VKO12_PARAM_SIZE(pub_len, ukm_len)};
    }

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // The derived key is a session object (CKA_TOKEN false) and extractable, so its CKA_VALUE can
    // be read back below.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_OBJECT_HANDLE derived = 0;
    CK_RV rv = funcs->C_DeriveKey(session, &mech, PRIVKEY(key)->object, templ, 4, &derived);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_VKO, rv);
        return -1;
    }
    // out receives the key value. *out_len is its room on entry and takes the value's length only
    // on success.
    CK_ATTRIBUTE value = {CKA_VALUE, out, *out_len};
    pkcs11_clear_output(out, *out_len);
    rv = funcs->C_GetAttributeValue(session, derived, &value, 1);
    rv = Pkcs11::checkValue(rv, value.ulValueLen, *out_len);
    // The derived object is destroyed whether or not the read succeeded, and before any error is
    // reported, so the session keeps no derived key. The destroy result is not checked.
    funcs->C_DestroyObject(session, derived);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_VKO, rv);
        return -1;
    }
    *out_len = value.ulValueLen;
    return 0;
}

int PKCS11_digest_init(PKCS11_TOKEN* token, unsigned long hash_type, int form) {
    // Unlike update and final, init ensures the session, and a failed C_DigestInit goes to
    // pkcs11_session_failed. The order is init, any number of updates, then final, all on the
    // slot's one session.
    if (!knownHashType(hash_type) || token == nullptr) return -1;
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_ensure_session(slot) != 0) {
        P11err(PKCS11_F_DIGEST_INIT, PKCS11_NO_SESSION);
        return -1;
    }
    const HashMechanism* hm = hashMechanism(hash_type);
    if (hm == nullptr) return -1;
    CK_MECHANISM mech = {hm->digestMech, nullptr, 0};
    // A nonzero form passes the hash's DER OID as the mechanism parameter; form 0 sends none.
    if (form != 0) {
        mech.pParameter = const_cast<unsigned char*>(hm->oid);
        mech.ulParameterLen = hm->oidLen;
    }
    CK_RV rv = SLOT_FUNCS(slot)->C_DigestInit(PRIVSLOT(slot)->session, &mech);
    if (rv != CKR_OK) {
        pkcs11_session_failed(slot, PKCS11_F_DIGEST_INIT, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_update(PKCS11_TOKEN* token, unsigned char* data, unsigned int len) {
    if (token == nullptr) return -1;
    PKCS11_SLOT* slot = openSlot(token, PKCS11_F_DIGEST_UPDATE);
    if (slot == nullptr) return -1;
    CK_RV rv = SLOT_FUNCS(slot)->C_DigestUpdate(PRIVSLOT(slot)->session, data, len);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_DIGEST_UPDATE, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_final(PKCS11_TOKEN* token, unsigned char* md, unsigned long* len) {
    if (token == nullptr) return -1;
    PKCS11_SLOT* slot = openSlot(token, PKCS11_F_DIGEST_FINAL);
    if (slot == nullptr) return -1;
    // *len is the room of md on entry and takes the digest length only on success.
    CK_ULONG n = *len;
    pkcs11_clear_output(md, n);
    CK_RV rv = SLOT_FUNCS(slot)->C_DigestFinal(PRIVSLOT(slot)->session, md, &n);
    rv = Pkcs11::checkOutput(rv, n, *len);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_DIGEST_FINAL, rv);
        return -1;
    }
    *len = n;
    return 0;
}

int PKCS11_symmetric_encrypt(PKCS11_TOKEN* token, unsigned long key, unsigned char* in, unsigned long in_len,
                             unsigned char* out, unsigned long* out_len, unsigned char* iv,
                             unsigned long iv_len) {
    return symmetric(token, key, in, in_len, out, out_len, iv, iv_len, true);
}

int PKCS11_symmetric_decrypt(PKCS11_TOKEN* token, unsigned long key, unsigned char* in, unsigned long in_len,
                             unsigned char* out, unsigned long* out_len, unsigned char* iv,
                             unsigned long iv_len) {
    return symmetric(token, key, in, in_len, out, out_len, iv, iv_len, false);
}

int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN* token, char* label, unsigned long label_len,
                                       unsigned long* handle) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_ensure_session(slot) != 0) return -1;
    // The key is a persistent, private token object for both encryption and decryption, with the
    // fixed parameter set. A label adds the same bytes as both CKA_LABEL and CKA_ID, which brings
    // the template to its 9 entries.
    pkcs11_template<9> templ;
    templ.add_ulong(CKA_CLASS, CKO_SECRET_KEY);
    templ.add_ulong(CKA_KEY_TYPE, CKK_GOST28147);
    templ.add_bool(CKA_TOKEN, true);
    templ.add_bool(CKA_ENCRYPT, true);
    templ.add_bool(CKA_PRIVATE, true);
    templ.add_bool(CKA_DECRYPT, true);
    templ.add(CKA_GOST28147_PARAMS, kGost28147ParamA, sizeof kGost28147ParamA);
    if (label != nullptr) {
        templ.add(CKA_LABEL, label, label_len);
        templ.add(CKA_ID, label, label_len);
    }
    // The template's check is consulted before the token is asked; a nonzero answer ends the call
    // with -1.
    if (templ.check(PKCS11_F_GENERATE_KEY) != 0) return -1;
    CK_MECHANISM mech = {CKM_GOST28147_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE object = 0;
    // *handle is written only when C_GenerateKey succeeds.
    CK_RV rv = SLOT_FUNCS(slot)->C_GenerateKey(PRIVSLOT(slot)->session, &mech, templ.attrs(), templ.count(),
                                               &object);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GENERATE_KEY, rv);
        return -1;
    }
    *handle = object;
    return 0;
}

int PKCS11_find_secret_key_by_label(PKCS11_TOKEN* token, char* label, unsigned long label_len,
                                    unsigned long* handles, unsigned long* count, unsigned long max_count) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_ensure_session(slot) != 0) return -1;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    // Matches secret GOST 28147-89 keys on the exact label bytes, label_len of them.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, label_len}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_RV rv = pkcs11_find_objects_init(funcs, session, templ, 3);
    if (rv == CKR_OK) {
        CK_ULONG found = 0;
        // At most max_count handles are taken in this single C_FindObjects call; further matches
        // are not read.
        pkcs11_clear_output(handles, max_count * sizeof *handles);
        rv = funcs->C_FindObjects(session, handles, max_count, &found);
        rv = Pkcs11::checkOutput(rv, found, max_count);
        // C_FindObjectsFinal runs whenever the search began, even after a failed C_FindObjects, so
        // the session's search is closed. Its own error counts only when the search call had none.
        // *count is set only on success.
        CK_RV rvFinal = funcs->C_FindObjectsFinal(session);
        if (rv == CKR_OK) rv = rvFinal;
        if (rv == CKR_OK) *count = found;
    }
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_SYMMETRIC_ENCRYPT, rv);
        return -1;
    }
    return 0;
}

}  // extern "C"
