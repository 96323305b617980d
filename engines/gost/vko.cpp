// Key-transport decryption (RFC 4490) of the klgost engine: token keys derive
// the key-encryption key on the token (VKO with the CryptoPro KEK
// diversification) and unwrap the content-encryption key there; other keys
// use gost-engine's own decryption.
#include <openssl/asn1t.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>
#include <kl/pkcs11_output.h>

#include "engine_err.h"
#include "gost_methods.h"
#include "p11_session.h"

// GostR3410-KeyTransport and its parts, as RFC 4490 defines them.
struct kl_ge_encrypted_key_st {
    ASN1_OCTET_STRING* encrypted_key;
    // The optional mask key is tagged [0] IMPLICIT; it is parsed but not used by the token path.
    ASN1_OCTET_STRING* mask_key;
    ASN1_OCTET_STRING* mac_key;
};
typedef struct kl_ge_encrypted_key_st KL_GE_ENCRYPTED_KEY;

// The ephemeral key is optional in the encoding, yet the token path below refuses a transport
// without it.
struct kl_ge_transport_params_st {
    ASN1_OBJECT* cipher;
    X509_PUBKEY* ephem_key;
    ASN1_OCTET_STRING* ukm;
};
typedef struct kl_ge_transport_params_st KL_GE_TRANSPORT_PARAMS;

// The agreement info is optional in the encoding, but kl_ge_vko requires it.
struct kl_ge_key_transport_st {
    KL_GE_ENCRYPTED_KEY* key_info;
    KL_GE_TRANSPORT_PARAMS* key_agreement_info;
};
typedef struct kl_ge_key_transport_st KL_GE_KEY_TRANSPORT;

// The ASN.1 template macros are laid out as OpenSSL documents them.
// clang-format off
ASN1_NDEF_SEQUENCE(KL_GE_ENCRYPTED_KEY) = {
    ASN1_SIMPLE(KL_GE_ENCRYPTED_KEY, encrypted_key, ASN1_OCTET_STRING),
    ASN1_IMP_OPT(KL_GE_ENCRYPTED_KEY, mask_key, ASN1_OCTET_STRING, 0),
    ASN1_SIMPLE(KL_GE_ENCRYPTED_KEY, mac_key, ASN1_OCTET_STRING),
} ASN1_NDEF_SEQUENCE_END(KL_GE_ENCRYPTED_KEY)

ASN1_NDEF_SEQUENCE(KL_GE_TRANSPORT_PARAMS) = {
    ASN1_SIMPLE(KL_GE_TRANSPORT_PARAMS, cipher, ASN1_OBJECT),
    ASN1_IMP_OPT(KL_GE_TRANSPORT_PARAMS, ephem_key, X509_PUBKEY, 0),
    ASN1_SIMPLE(KL_GE_TRANSPORT_PARAMS, ukm, ASN1_OCTET_STRING),
} ASN1_NDEF_SEQUENCE_END(KL_GE_TRANSPORT_PARAMS)

ASN1_NDEF_SEQUENCE(KL_GE_KEY_TRANSPORT) = {
    ASN1_SIMPLE(KL_GE_KEY_TRANSPORT, key_info, KL_GE_ENCRYPTED_KEY),
    ASN1_IMP_OPT(KL_GE_KEY_TRANSPORT, key_agreement_info, KL_GE_TRANSPORT_PARAMS, 0),
} ASN1_NDEF_SEQUENCE_END(KL_GE_KEY_TRANSPORT)

DECLARE_ASN1_FUNCTIONS(KL_GE_KEY_TRANSPORT)
IMPLEMENT_ASN1_FUNCTIONS(KL_GE_KEY_TRANSPORT)

// A parsed key transport is freed like any other OpenSSL object.
template <>
struct Openssl::Free<KL_GE_KEY_TRANSPORT> {
    // Freeing the outer structure through its template also frees every nested structure and
    // string.
    void operator()(KL_GE_KEY_TRANSPORT* transport) const noexcept { KL_GE_KEY_TRANSPORT_free(transport); }
};
// clang-format on

namespace {

// The UKM is sent both as VKO input and as the key-wrap mechanism parameter.
constexpr size_t kUkmSize = 8;
constexpr size_t kEncryptedKeySize = 32;
constexpr size_t kMacSize = 4;
// The wrapped key is 36 bytes: the 32-byte encrypted key followed by the 4-byte MAC, as
// C_UnwrapKey expects it.
constexpr size_t kWrappedKeySize = kEncryptedKeySize + kMacSize;
// This size is what a null out buffer asks for on the token path.
constexpr size_t kCekSize = 32;

// Parameter-set OIDs (DER) of the derived key-encryption key.
struct ParamSetOid {
    int nid;
    std::vector<CK_BYTE> der;
};
// Maps the cipher parameter-set NID from the transport to the DER OID placed in the derived key's
// template. Any other NID fails the decryption.
const ParamSetOid kParamSetOids[] = {
    {NID_id_Gost28147_89_CryptoPro_A_ParamSet, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}},
    {NID_id_tc26_gost_28147_param_Z, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01}},
};

const std::vector<CK_BYTE>* paramSetOid(int nid) {
    for (const auto& row : kParamSetOids)
        if (row.nid == nid) return &row.der;
    return nullptr;
}

// Ephemeral public value for the token: x then y, each n bytes little-endian.
bool encodeEphemeralKey(X509_PUBKEY* pub, std::vector<CK_BYTE>& encoded, bool& noMemory) {
    // X509_PUBKEY_get hands back its own reference, which the smart pointer releases on every
    // return.
    Openssl::Ptr<EVP_PKEY> pkey(X509_PUBKEY_get(pub));
    const int type = pkey ? EVP_PKEY_base_id(pkey.get()) : NID_undef;
    // Only a GOST key holds an EC key; anything else in the message is refused.
    if (type != NID_id_GostR3410_2001 && type != NID_id_GostR3410_2012_256 &&
        type != NID_id_GostR3410_2012_512)
        return false;
    auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey.get()));
    const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
    const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
    Openssl::Ptr<BIGNUM> x(BN_new()), y(BN_new());
    if (group == nullptr || point == nullptr || !x || !y ||
        !EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr))
        return false;
    // The coordinate width follows the group order. A 256-bit order gives n = 32 and a 64-byte
    // value; a 512-bit order gives n = 64 and a 128-byte value.
    const int n = BN_num_bytes(EC_GROUP_get0_order(group));
    try {
        encoded.assign(2 * static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc&) {
        noMemory = true;
        return false;
    }
    // Writing y big-endian first and x after it, then reversing the whole buffer, yields x
    // little-endian followed by y little-endian. For n = 32, bytes 0..31 hold x and bytes 32..63
    // hold y.
    if (BN_bn2binpad(y.get(), encoded.data(), n) != n || BN_bn2binpad(x.get(), encoded.data() + n, n) != n)
        return false;
    std::reverse(encoded.begin(), encoded.end());
    return true;
}

// Writes the value least significant byte first; 64 becomes 40 00 00 00. The caller must leave
// four bytes of room at offset.
void putLe32(std::vector<CK_BYTE>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<CK_BYTE>(value >> (8 * i));
}

// Gathers the parsed and checked transport fields, so that deriveKey and unwrapKey work from
// fixed-size copies instead of the ASN.1 objects.
struct Transport {
    CK_BYTE ukm[kUkmSize];
    CK_BYTE wrapped[kWrappedKeySize];
    int paramNid;
    std::vector<CK_BYTE> ephemeral;
};

// Derives the key-encryption key on the token; the caller holds the wrapper's lock.
CK_RV deriveKey(const kl_ge_p11_session* s, CK_OBJECT_HANDLE base, bool gost2012, Transport& t,
                const std::vector<CK_BYTE>& oid, CK_OBJECT_HANDLE* derived) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &secretClass, sizeof(secretClass)},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_TOKEN, &no, sizeof(no)},
        {CKA_GOST28147_PARAMS, const_cast<CK_BYTE*>(oid.data()), oid.size()},
    };
    // L is the length of the encoded ephemeral value, 64 or 128 bytes.
    const CK_ULONG L = t.ephemeral.size();
    if (!gost2012) {
        // The 2001 mechanism takes the standard parameter structure: the KDF, the public value and
        // the UKM.
        CK_GOSTR3410_DERIVE_PARAMS params = {CKD_KL_CPDIVERSIFY_KDF, t.ephemeral.data(), L, t.ukm, kUkmSize};
        CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof(params)};
        return s->funcs->C_DeriveKey(s->session, &mechanism, base, tmpl, 4, derived);
    }
    // The 2012 mechanism takes a packed byte buffer. It holds the KDF and public-value length as
    // 32-bit little-endian values at their offsets, then the public value, then the UKM length and
    // the UKM right after it. Building the vector can throw bad_alloc, which the caller catches.
    std::vector<CK_BYTE> packed(KL_VKO12_PARAM_SIZE(L, kUkmSize));
    putLe32(packed, KL_VKO12_PARAM_KDF_OFFSET, static_cast<uint32_t>(CKD_KL_CPDIVERSIFY_KDF));
    putLe32(packed, KL_VKO12_PARAM_LEN_OFFSET, static_cast<uint32_t>(L));
    std::memcpy(packed.data() + KL_VKO12_PARAM_PUB_OFFSET, t.ephemeral.data(), L);
    putLe32(packed, KL_VKO12_PARAM_PUB_OFFSET + L, kUkmSize);
    std::memcpy(packed.data() + KL_VKO12_PARAM_PUB_OFFSET + L + 4, t.ukm, kUkmSize);
    CK_MECHANISM mechanism = {CKM_KL_GOSTR3410_12_DERIVE, packed.data(), packed.size()};
    return s->funcs->C_DeriveKey(s->session, &mechanism, base, tmpl, 4, derived);
}

// Unwraps the content-encryption key with the derived key and reads its value into out.
int unwrapKey(const kl_ge_p11_session* s, CK_OBJECT_HANDLE derived, Transport& t, unsigned char* out,
              size_t* outlen) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &secretClass, sizeof(secretClass)},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_TOKEN, &no, sizeof(no)},
        {CKA_SENSITIVE, &no, sizeof(no)},
        {CKA_EXTRACTABLE, &yes, sizeof(yes)},
    };
    // The template makes the content-encryption key a session object that is neither sensitive nor
    // extractable-restricted, so its CKA_VALUE can be read back.
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_WRAP, t.ukm, kUkmSize};
    CK_OBJECT_HANDLE unwrapped = CK_INVALID_HANDLE;
    CK_RV rv = s->funcs->C_UnwrapKey(s->session, &mechanism, derived, t.wrapped, kWrappedKeySize, tmpl, 5,
                                     &unwrapped);
    if (rv != CKR_OK) {
        KLGEerr(KLGE_F_UNWRAP, kl_ge_convert_p11_err(rv));
        return 0;
    }
    // The value's room is the caller's *outlen. The token's answer and reported length are checked
    // against it before *outlen is changed.
    CK_ATTRIBUTE value = {CKA_VALUE, out, *outlen};
    std::memset(out, 0, *outlen);  // what the token leaves unwritten reads as zeros
    rv = s->funcs->C_GetAttributeValue(s->session, unwrapped, &value, 1);
    rv = Pkcs11::checkValue(rv, value.ulValueLen, *outlen);
    if (rv != CKR_OK)
        KLGEerr(KLGE_F_UNWRAP, kl_ge_convert_p11_err(rv));
    else
        *outlen = value.ulValueLen;
    // The unwrapped key is destroyed whether reading its value succeeded or not.
    s->funcs->C_DestroyObject(s->session, unwrapped);
    return rv == CKR_OK;
}

}  // namespace

// Wrong key types and malformed transports answer -1, while token and encoding failures answer 0.
// Keys without a key data record go to gost-engine's own decryption unchanged.
extern "C" int kl_ge_vko(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                         size_t inlen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const int nid = pkey ? EVP_PKEY_base_id(pkey) : NID_undef;
    // Only GOST R 34.10 keys hold an EC key that may carry a key data record.
    if (nid != NID_id_GostR3410_2001 && nid != NID_id_GostR3410_2012_256 &&
        nid != NID_id_GostR3410_2012_512) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_WRONG_KEY_TYPE);
        return -1;
    }
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    auto* key = ec ? static_cast<kl_ge_key_data*>(EC_KEY_get_ex_data(ec, 0)) : nullptr;
    if (key == nullptr) {
        klgost::PkeyOperation software = klgost::softwareDecrypt(nid);
        return software ? software(ctx, out, outlen, in, inlen) : -1;
    }
    // The size query needs no parsing, since the token path always yields a 32-byte key.
    if (out == nullptr) {
        *outlen = kCekSize;
        return 1;
    }

    // The decoder's own entries are dropped: the caller sees the transport error first.
    const unsigned char* p = in;
    const Openssl::Ptr<KL_GE_KEY_TRANSPORT> parsed(
        Openssl::quietly([&] { return d2i_KL_GE_KEY_TRANSPORT(nullptr, &p, static_cast<long>(inlen)); }));
    // The key agreement info is optional in the encoding but required here, since it carries the
    // cipher, the ephemeral key and the UKM.
    if (!parsed || parsed->key_agreement_info == nullptr) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    const KL_GE_ENCRYPTED_KEY* encrypted = parsed->key_info;
    const KL_GE_TRANSPORT_PARAMS* params = parsed->key_agreement_info;
    Transport t{};
    t.paramNid = OBJ_obj2nid(params->cipher);
    if (t.paramNid == NID_undef) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_CIPHER_NID);
        return -1;
    }
    // The sizes are checked before anything is copied or sent to the token.
    if (ASN1_STRING_length(params->ukm) != kUkmSize ||
        ASN1_STRING_length(encrypted->encrypted_key) != kEncryptedKeySize ||
        ASN1_STRING_length(encrypted->mac_key) != kMacSize) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    // The wrapped buffer is built as the encrypted key followed by the MAC, matching
    // kWrappedKeySize.
    std::memcpy(t.ukm, ASN1_STRING_get0_data(params->ukm), kUkmSize);
    std::memcpy(t.wrapped, ASN1_STRING_get0_data(encrypted->encrypted_key), kEncryptedKeySize);
    std::memcpy(t.wrapped + kEncryptedKeySize, ASN1_STRING_get0_data(encrypted->mac_key), kMacSize);

    // A key that cannot be decoded fails the decryption without an entry of its own.
    bool noMemory = false;
    // A missing ephemeral key fails the same way as one that does not decode. noMemory is only set
    // when the encoding buffer cannot be allocated.
    const bool encoded = Openssl::quietly([&] {
        return params->ephem_key != nullptr && encodeEphemeralKey(params->ephem_key, t.ephemeral, noMemory);
    });
    if (!encoded) {
        if (noMemory) GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, ERR_R_MALLOC_FAILURE);
        return 0;
    }

    kl_ge_p11_session* s = key->session;
    // The lock is held from derivation through unwrapping to destroying the derived key. The
    // destructor releases it after C_DestroyObject on every way out.
    const klgost::SessionLock lock(s);
    if (!lock.locked()) return 0;
    const std::vector<CK_BYTE>* oid = paramSetOid(t.paramNid);
    if (oid == nullptr) return 0;
    // Both 2012 key sizes take the packed 2012 derivation; only 2001 uses the standard parameters.
    const bool gost2012 = nid != NID_id_GostR3410_2001;
    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    CK_RV rv;
    try {
        rv = deriveKey(s, key->object, gost2012, t, *oid, &derived);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (rv != CKR_OK) {
        KLGEerr(KLGE_F_DERIVE, kl_ge_convert_p11_err(rv));
        return 0;
    }
    // The derived key-encryption key is destroyed whatever the unwrap answered, so no derived
    // object stays in the session.
    const int ok = unwrapKey(s, derived, t, out, outlen);
    s->funcs->C_DestroyObject(s->session, derived);
    return ok;
}
