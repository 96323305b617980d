// Checking the content cipher of EnvelopedData and AuthEnvelopedData, and
// its parameters for the GOST content ciphers. OpenSSL 3.0 has no accessor
// for the content-encryption algorithm of a parsed message, so it is read from
// the message's DER encoding.
#include "CmsContentCipher.h"

#include <algorithm>
#include <iterator>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>

#include "Exception.h"

namespace {

// The parameters of the GOST content ciphers: octets (the IV of GOST
// 28147-89, the UKM of the 2015 ciphers) and, for GOST 28147-89 only, the
// parameter set.
struct CipherParameters {
    ASN1_OCTET_STRING* octets;
    ASN1_OBJECT* parameterSet;
};

}  // namespace

// The ASN.1 template macros are laid out as OpenSSL documents them.
// clang-format off
ASN1_SEQUENCE(KL_GOST89_CIPHER_PARAMS) = {
    ASN1_SIMPLE(CipherParameters, octets, ASN1_OCTET_STRING),
    ASN1_SIMPLE(CipherParameters, parameterSet, ASN1_OBJECT),
} static_ASN1_SEQUENCE_END_name(CipherParameters, KL_GOST89_CIPHER_PARAMS)

ASN1_SEQUENCE(KL_GOST2015_CIPHER_PARAMS) = {
    ASN1_SIMPLE(CipherParameters, octets, ASN1_OCTET_STRING),
} static_ASN1_SEQUENCE_END_name(CipherParameters, KL_GOST2015_CIPHER_PARAMS)

// The algorithm read from a message is freed like any other OpenSSL object.
template <>
struct Openssl::Free<X509_ALGOR> {
    void operator()(X509_ALGOR* algorithm) const noexcept { X509_ALGOR_free(algorithm); }
};
// clang-format on

namespace {

// The IV of GOST 28147-89 is one block.
constexpr int kGost89IvLength = 8;
// The UKM of the 2015 ciphers: the counter's first half block, then 8 bytes
// for the key derivation.
constexpr int kMagmaUkmLength = 4 + 8;
constexpr int kKuznyechikUkmLength = 8 + 8;

const struct {
    int cipher;
    const ASN1_ITEM* (*form)();
    int octets;
} gostContentCiphers[] = {
    {NID_id_Gost28147_89, KL_GOST89_CIPHER_PARAMS_it, kGost89IvLength},
    {NID_magma_ctr_acpkm, KL_GOST2015_CIPHER_PARAMS_it, kMagmaUkmLength},
    {NID_magma_ctr_acpkm_omac, KL_GOST2015_CIPHER_PARAMS_it, kMagmaUkmLength},
    {NID_kuznyechik_ctr_acpkm, KL_GOST2015_CIPHER_PARAMS_it, kKuznyechikUkmLength},
    {NID_kuznyechik_ctr_acpkm_omac, KL_GOST2015_CIPHER_PARAMS_it, kKuznyechikUkmLength},
};

// The content ciphers of EnvelopedData: those that OpenSSL's `cms -encrypt`
// (with the gost engine for the GOST ones) makes messages with and opens
// again. OpenSSL also finds key-export and key-wrap ciphers by identifier;
// as a message's content cipher they are none of these.
// clang-format off
const int envelopedCiphers[] = {
    NID_aes_128_cbc, NID_aes_128_cfb128, NID_aes_128_ofb128, NID_aes_128_ecb,
    NID_aes_192_cbc, NID_aes_192_cfb128, NID_aes_192_ofb128, NID_aes_192_ecb,
    NID_aes_256_cbc, NID_aes_256_cfb128, NID_aes_256_ofb128, NID_aes_256_ecb,
    NID_des_cbc, NID_des_cfb64, NID_des_ofb64, NID_des_ecb, NID_des_ede_ecb, NID_des_ede3_cbc,
    NID_rc2_cbc, NID_rc4, NID_bf_cbc, NID_cast5_cbc,
    NID_aria_128_cbc, NID_aria_128_cfb128, NID_aria_128_ofb128, NID_aria_128_ctr, NID_aria_128_ecb,
    NID_aria_192_cbc, NID_aria_192_cfb128, NID_aria_192_ofb128, NID_aria_192_ctr, NID_aria_192_ecb,
    NID_aria_256_cbc, NID_aria_256_cfb128, NID_aria_256_ofb128, NID_aria_256_ctr, NID_aria_256_ecb,
    NID_camellia_128_cbc, NID_camellia_128_cfb128, NID_camellia_128_ofb128, NID_camellia_128_ctr,
    NID_camellia_128_ecb,
    NID_camellia_192_cbc, NID_camellia_192_cfb128, NID_camellia_192_ofb128, NID_camellia_192_ctr,
    NID_camellia_192_ecb,
    NID_camellia_256_cbc, NID_camellia_256_cfb128, NID_camellia_256_ofb128, NID_camellia_256_ctr,
    NID_camellia_256_ecb,
    NID_seed_cbc, NID_seed_cfb128, NID_seed_ofb128, NID_seed_ecb,
    NID_sm4_cbc, NID_sm4_cfb128, NID_sm4_ofb128, NID_sm4_ctr, NID_sm4_ecb,
    NID_id_Gost28147_89, NID_magma_ctr_acpkm, NID_magma_ctr_acpkm_omac,
    NID_kuznyechik_ctr_acpkm, NID_kuznyechik_ctr_acpkm_omac,
};
// clang-format on

// The content ciphers of AuthEnvelopedData: those AEAD ciphers whose tag
// OpenSSL checks when it decrypts. It checks no other cipher's, not even the
// MAC of the GOST ciphers with OMAC.
const int authenticatedCiphers[] = {NID_aes_128_gcm,  NID_aes_192_gcm,  NID_aes_256_gcm,
                                    NID_aria_128_gcm, NID_aria_192_gcm, NID_aria_256_gcm};

template <size_t N>
bool among(int nid, const int (&ciphers)[N]) {
    return std::find(std::begin(ciphers), std::end(ciphers), nid) != std::end(ciphers);
}

[[noreturn]] void refuse(int reason) {
    BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(ERR_LIB_CMS, 0, reason)));
}

// A position in DER and the length of what is left from there.
struct Der {
    const unsigned char* at;
    long left;
};

// Moves into (or over) the element at the position when it has the tag in
// the class; false, the position unchanged, otherwise.
bool step(Der& der, int tag, int tagClass, bool into) {
    const unsigned char* contents = der.at;
    long length = 0;
    int foundTag = 0, foundClass = 0;
    const int header = ASN1_get_object(&contents, &length, &foundTag, &foundClass, der.left);
    // 0x80: no element; 0x01: an indefinite length, which DER does not have.
    if ((header & 0x81) != 0 || foundTag != tag || foundClass != tagClass) return false;
    if (into) {
        der = Der{contents, length};
    } else {
        der.left -= static_cast<long>(contents - der.at) + length;
        der.at = contents + length;
    }
    return true;
}

// The content-encryption AlgorithmIdentifier of the DER of an EnvelopedData
// or AuthEnvelopedData: in the ContentInfo's content, after the version, the
// originator information if any and the recipients, the second element of
// the encrypted content's SEQUENCE. Null when the DER is not of that form.
Openssl::Ptr<X509_ALGOR> contentEncryptionAlgorithm(const unsigned char* bytes, long length) {
    Der der{bytes, length};
    const bool found = step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
                       step(der, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false) &&
                       step(der, 0, V_ASN1_CONTEXT_SPECIFIC, true) &&
                       step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
                       step(der, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false) &&
                       (step(der, 0, V_ASN1_CONTEXT_SPECIFIC, false) || true) &&
                       step(der, V_ASN1_SET, V_ASN1_UNIVERSAL, false) &&
                       step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
                       step(der, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false);
    if (!found) return nullptr;
    return Openssl::Ptr<X509_ALGOR>(d2i_X509_ALGOR(nullptr, &der.at, der.left));
}

// Whether the parameters are a SEQUENCE that decodes as the form, with
// octets of the length.
bool readable(int type, const void* value, const ASN1_ITEM* form, int octets) {
    if (type != V_ASN1_SEQUENCE) return false;
    const ASN1_STRING* encoded = static_cast<const ASN1_STRING*>(value);
    const unsigned char* at = ASN1_STRING_get0_data(encoded);
    ASN1_VALUE* decoded = ASN1_item_d2i(nullptr, &at, ASN1_STRING_length(encoded), form);
    if (!decoded) return false;
    const bool fits = ASN1_STRING_length(reinterpret_cast<CipherParameters*>(decoded)->octets) == octets;
    ASN1_item_free(decoded, form);
    return fits;
}

}  // namespace

namespace Cms {

void checkContentCipher(CMS_ContentInfo* message) {
    const int type = OBJ_obj2nid(CMS_get0_type(message));
    if (type != NID_pkcs7_enveloped && type != NID_id_smime_ct_authEnvelopedData) return;

    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(message, &der);
    if (length <= 0) BOOST_THROW_EXCEPTION(OpensslException());
    const Openssl::Ptr<unsigned char> owned(der);
    // What reading and decoding queue on the way is no part of the answer.
    const Openssl::ErrorMark mark;
    const Openssl::Ptr<X509_ALGOR> algorithm = contentEncryptionAlgorithm(der, length);
    if (!algorithm) refuse(CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);

    const ASN1_OBJECT* cipher = nullptr;
    int parametersType = V_ASN1_UNDEF;
    const void* parameters = nullptr;
    X509_ALGOR_get0(&cipher, &parametersType, &parameters, algorithm.get());
    const int nid = OBJ_obj2nid(cipher);
    if (type == NID_pkcs7_enveloped ? !among(nid, envelopedCiphers) : !among(nid, authenticatedCiphers))
        refuse(CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM);
    for (const auto& gost : gostContentCiphers)
        if (gost.cipher == nid && !readable(parametersType, parameters, gost.form(), gost.octets))
            refuse(CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
}

}  // namespace Cms
