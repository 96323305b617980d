// Checking the content cipher of EnvelopedData and AuthEnvelopedData, and
// its parameters for the GOST content ciphers. OpenSSL 3.0 has no accessor
// for the content-encryption algorithm of a parsed message, so it is read from
// the message's DER encoding.
#include "CmsContentCipher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/proverr.h>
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

// The parameters of AES and ARIA in GCM mode (RFC 5084): the nonce and the
// length of the tag, the ICV, when it is not the default.
struct GcmParameters {
    ASN1_OCTET_STRING* nonce;
    ASN1_INTEGER* icvLength;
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

ASN1_SEQUENCE(KL_GCM_PARAMS) = {
    ASN1_SIMPLE(GcmParameters, nonce, ASN1_OCTET_STRING),
    ASN1_OPT(GcmParameters, icvLength, ASN1_INTEGER),
} static_ASN1_SEQUENCE_END_name(GcmParameters, KL_GCM_PARAMS)

// The algorithm read from a message, and GCM parameters decoded, are freed
// like any other OpenSSL object.
template <>
struct Openssl::Free<X509_ALGOR> {
    void operator()(X509_ALGOR* algorithm) const noexcept { X509_ALGOR_free(algorithm); }
};
template <>
struct Openssl::Free<GcmParameters> {
    void operator()(GcmParameters* parameters) const noexcept {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(parameters), KL_GCM_PARAMS_it());
    }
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

// The tag (ICV) lengths of GCM in CMS (RFC 5084): 12 bytes when the
// parameters leave the length out, and 12 to 16 bytes when they give it.
// OpenSSL 3.0 checks a tag at whatever length the message's MAC has.
constexpr long kGcmDefaultIcvLength = 12;
constexpr long kGcmShortestIcvLength = 12;
constexpr long kGcmLongestIcvLength = 16;

// The GOST content ciphers with OMAC, and the length of the MAC that their
// messages carry in an unprotected attribute: one block of the cipher.
const struct {
    int cipher;
    long macLength;
} omacCiphers[] = {
    {NID_magma_ctr_acpkm_omac, 8},
    {NID_kuznyechik_ctr_acpkm_omac, 16},
};

template <size_t N>
bool among(int nid, const int (&ciphers)[N]) {
    return std::find(std::begin(ciphers), std::end(ciphers), nid) != std::end(ciphers);
}

// OpenSSL's CMS library has no reason for a tag or MAC that is missing or
// of the wrong form; those of its provider library say it.
[[noreturn]] void refuse(int reason, int library = ERR_LIB_CMS) {
    BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(library, 0, reason)));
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

// Moves from the DER of an EnvelopedData or AuthEnvelopedData to its
// encrypted content information: in the ContentInfo's content, after the
// version, the originator information if any and the recipients.
bool toEncryptedContent(Der& der) {
    return step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
           step(der, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false) && step(der, 0, V_ASN1_CONTEXT_SPECIFIC, true) &&
           step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) &&
           step(der, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false) &&
           (step(der, 0, V_ASN1_CONTEXT_SPECIFIC, false) || true) &&
           step(der, V_ASN1_SET, V_ASN1_UNIVERSAL, false);
}

// The content-encryption AlgorithmIdentifier of the encrypted content
// information at the position: the second element of its SEQUENCE. Null
// when the DER is not of that form.
Openssl::Ptr<X509_ALGOR> contentEncryptionAlgorithm(Der der) {
    if (!step(der, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true) ||
        !step(der, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false))
        return nullptr;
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

// The tag length that GCM parameters give, the default when they leave it
// out; none when the parameters are not a SEQUENCE of that form.
std::optional<long> gcmIcvLength(int type, const void* value) {
    if (type != V_ASN1_SEQUENCE) return std::nullopt;
    const ASN1_STRING* encoded = static_cast<const ASN1_STRING*>(value);
    const unsigned char* at = ASN1_STRING_get0_data(encoded);
    const Openssl::Ptr<GcmParameters> decoded(reinterpret_cast<GcmParameters*>(
        ASN1_item_d2i(nullptr, &at, ASN1_STRING_length(encoded), KL_GCM_PARAMS_it())));
    if (!decoded) return std::nullopt;
    // A length too large for a long reads as -1, which is out of range too.
    return decoded->icvLength ? ASN1_INTEGER_get(decoded->icvLength) : kGcmDefaultIcvLength;
}

// The length of AuthEnvelopedData's MAC, from the position after its
// encrypted content information: the field after the authenticated
// attributes if any; -1 when there is none.
long macLength(Der der) {
    step(der, 1, V_ASN1_CONTEXT_SPECIFIC, false);
    return step(der, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, true) ? der.left : -1;
}

// Whether the attribute is of the type the dotted identifier names.
bool isOfType(X509_ATTRIBUTE* attribute, const char* type) {
    char name[64];
    const int length = OBJ_obj2txt(name, sizeof name, X509_ATTRIBUTE_get0_object(attribute), 1);
    return length > 0 && static_cast<size_t>(length) < sizeof name && std::strcmp(name, type) == 0;
}

// What is wrong with the MAC of a GOST cipher with OMAC among the
// unprotected attributes of an EnvelopedData, from the position after its
// encrypted content information: 0 for one MAC attribute with one value, an
// OCTET STRING of the length; PROV_R_MISSING_MAC for no MAC attribute;
// PROV_R_INVALID_MAC for any other. The gost engine refuses each of these
// without saying why.
int macAttributeFault(Der der, long length) {
    if (!step(der, 1, V_ASN1_CONTEXT_SPECIFIC, true)) return PROV_R_MISSING_MAC;
    int found = 0;
    bool wellFormed = false;
    while (der.left > 0) {
        const unsigned char* next = der.at;
        const Openssl::Ptr<X509_ATTRIBUTE> attribute(d2i_X509_ATTRIBUTE(nullptr, &next, der.left));
        if (!attribute) return PROV_R_INVALID_MAC;
        der.left -= static_cast<long>(next - der.at);
        der.at = next;
        if (!isOfType(attribute.get(), Cms::macAttributeOid)) continue;
        ++found;
        const ASN1_TYPE* value = X509_ATTRIBUTE_count(attribute.get()) == 1
                                     ? X509_ATTRIBUTE_get0_type(attribute.get(), 0)
                                     : nullptr;
        wellFormed = value && value->type == V_ASN1_OCTET_STRING &&
                     ASN1_STRING_length(value->value.octet_string) == length;
    }
    if (found == 0) return PROV_R_MISSING_MAC;
    return found == 1 && wellFormed ? 0 : PROV_R_INVALID_MAC;
}

}  // namespace

namespace Cms {

void checkContentCipher(CMS_ContentInfo* message) {
    const int type = OBJ_obj2nid(CMS_get0_type(message));
    if (type != NID_pkcs7_enveloped && type != NID_id_smime_ct_authEnvelopedData) return;

    unsigned char* bytes = nullptr;
    const int length = i2d_CMS_ContentInfo(message, &bytes);
    if (length <= 0) BOOST_THROW_EXCEPTION(OpensslException());
    const Openssl::Ptr<unsigned char> owned(bytes);
    // What reading and decoding queue on the way is no part of the answer.
    const Openssl::ErrorMark mark;
    Der encryptedContent{bytes, length};
    const Openssl::Ptr<X509_ALGOR> algorithm =
        toEncryptedContent(encryptedContent) ? contentEncryptionAlgorithm(encryptedContent) : nullptr;
    if (!algorithm) refuse(CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
    Der afterContent = encryptedContent;
    step(afterContent, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, false);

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

    if (type == NID_id_smime_ct_authEnvelopedData) {
        // Every cipher of AuthEnvelopedData is GCM: its tag must have the
        // length the parameters give, and that length must be one of GCM's.
        const std::optional<long> icvLength = gcmIcvLength(parametersType, parameters);
        if (!icvLength) refuse(CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
        if (*icvLength < kGcmShortestIcvLength || *icvLength > kGcmLongestIcvLength ||
            macLength(afterContent) != *icvLength)
            refuse(PROV_R_INVALID_TAG_LENGTH, ERR_LIB_PROV);
    }
    for (const auto& omac : omacCiphers)
        if (omac.cipher == nid)
            if (const int fault = macAttributeFault(afterContent, omac.macLength))
                refuse(fault, ERR_LIB_PROV);
}

}  // namespace Cms
