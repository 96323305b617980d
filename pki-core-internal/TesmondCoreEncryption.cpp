// CMS encryption to recipient certificates and decryption of EnvelopedData
// and AuthEnvelopedData with a token key.
#include "TesmondCore.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>

#include "Cms.h"
#include "CmsContentCipher.h"
#include "CoreOptions.h"
#include "Crypto.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "Util.h"

namespace {

// Streamed encoding of the message, in binary: the content is not touched.
const unsigned int kEncryptFlags = CMS_STREAM | CMS_BINARY;
// A failed key unwrap is reported instead of decrypting with a random key.
const unsigned int kDecryptFlags = CMS_DEBUG_DECRYPT;

// The content cipher of each cipher code for RSA recipients. Code 1 means
// Triple DES and code 2 single DES, the other way round from the names pages
// know them by; pages rely on the messages these codes have always made.
const struct {
    Pkcs11DeviceBase::CipherAlgorithm code;
    const EVP_CIPHER* (*cipher)();
} rsaContentCiphers[] = {
    {Pkcs11DeviceBase::CIPHER_ALGORITHM_DES, EVP_des_ede3_cbc},
    {Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES, EVP_des_cbc},
    {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128, EVP_aes_128_cbc},
    {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192, EVP_aes_192_cbc},
    {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256, EVP_aes_256_cbc},
};

// GOST recipients always get GOST 28147-89 as the engine registers it.
const char* const kGostContentCipher = "gost89";

// The content cipher for the recipients' kind and the caller's cipher code.
const EVP_CIPHER* contentCipher(bool rsaRecipients,
                                const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& code) {
    if (rsaRecipients) {
        if (!code) BOOST_THROW_EXCEPTION(BadParamsException("Specify cipher algorithm for RSA keys"));
        const auto row = std::find_if(std::begin(rsaContentCiphers), std::end(rsaContentCiphers),
                                      [&code](const auto& known) { return known.code == *code; });
        if (row == std::end(rsaContentCiphers)) BOOST_THROW_EXCEPTION(BadParamsException());
        return row->cipher();
    }
    if (code) BOOST_THROW_EXCEPTION(BadParamsException("Do not specify cipher algorithm for GOST keys"));
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(kGostContentCipher);
    if (!cipher) raiseOpensslError();
    return cipher;
}

bool isRsa(const Certificate& certificate) {
    const Openssl::Ptr<EVP_PKEY> key(certificate.publicKey());
    return EVP_PKEY_id(key.get()) == NID_rsaEncryption;
}

// Every recipient of the message must be reached by key transport with the
// key's own algorithm.
void checkRecipients(CMS_ContentInfo* message, int keyType) {
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(message);
    if (!recipients) raiseOpensslError();
    for (int k = 0; k < sk_CMS_RecipientInfo_num(recipients); ++k) {
        X509_ALGOR* algorithm = nullptr;
        if (CMS_RecipientInfo_ktri_get0_algs(sk_CMS_RecipientInfo_value(recipients, k), nullptr, nullptr,
                                             &algorithm) != 1)
            raiseOpensslError();
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        if (OBJ_obj2nid(object) != keyType) BOOST_THROW_EXCEPTION(BadParamsException("Wrong key algorithm"));
    }
}

// Whether the recipient is that of one of the certificates. Comparing may
// make OpenSSL cache a certificate's extensions and queue what of them does
// not decode, which is no part of an answer.
bool recipientOf(CMS_RecipientInfo* recipient, const std::vector<Openssl::Ptr<X509>>& certificates) {
    return std::any_of(certificates.begin(), certificates.end(),
                       [recipient](const Openssl::Ptr<X509>& certificate) {
                           return Openssl::quietly([&] {
                               return CMS_RecipientInfo_ktri_cert_cmp(recipient, certificate.get()) == 0;
                           });
                       });
}

// Opens the message's content-encryption key with the key: each recipient in
// turn, as CMS_decrypt does, until one opens; what the others queued is
// dropped then. When none opens, the failure raised is that on the first
// recipient of one of ownCertificates() (asked for only then), as a message
// for that recipient alone gives, or without one that on the first recipient.
void openContentKey(CMS_ContentInfo* message, EVP_PKEY* key,
                    const std::function<std::vector<Openssl::Ptr<X509>>()>& ownCertificates) {
    // With no key and no output CMS_decrypt only takes the flags: a failed
    // key unwrap is then reported instead of going on with a random key.
    if (CMS_decrypt(message, nullptr, nullptr, nullptr, nullptr, kDecryptFlags) != 1) raiseOpensslError();
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(message);
    // The earliest error of each recipient tried: the queue holds nothing else then.
    std::vector<unsigned long> failures;
    for (int k = 0; k < sk_CMS_RecipientInfo_num(recipients); ++k) {
        CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, k);
        const Openssl::ErrorMark tried;
        EVP_PKEY_up_ref(key);
        CMS_RecipientInfo_set0_pkey(recipient, key);
        const int opened = CMS_RecipientInfo_decrypt(message, recipient);
        CMS_RecipientInfo_set0_pkey(recipient, nullptr);
        if (opened == 1) return;
        failures.push_back(ERR_peek_error());
    }
    if (failures.empty())
        BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(ERR_LIB_CMS, 0, CMS_R_NO_MATCHING_RECIPIENT)));

    size_t own = 0;
    if (failures.size() > 1) {
        const std::vector<Openssl::Ptr<X509>> certificates = ownCertificates();
        while (own < failures.size() &&
               !recipientOf(sk_CMS_RecipientInfo_value(recipients, static_cast<int>(own)), certificates))
            ++own;
        if (own == failures.size()) own = 0;
    }
    BOOST_THROW_EXCEPTION(
        OpensslException(failures[own] != 0 ? failures[own] : ERR_PACK(ERR_LIB_CMS, 0, CMS_R_DECRYPT_ERROR)));
}

}  // namespace

std::string TesmondCore::cmsEncrypt(unsigned long deviceId, const std::string& second,
                                    const std::vector<std::string>& recipients, const std::string& data,
                                    const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
                                    const std::map<std::string, bool>& options) {
    if (data.empty() || !second.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    useDevice(device);
    m_registry->useHardwareHash(false);

    // The first certificate decides whether the message is for RSA or for GOST keys.
    Openssl::Stack<X509> list(X509_free);
    boost::optional<bool> rsaRecipients;
    for (const std::string& text : recipients) {
        if (text.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
        Certificate certificate(text, 0);
        const bool rsa = isRsa(certificate);
        if (rsaRecipients && *rsaRecipients != rsa)
            BOOST_THROW_EXCEPTION(BadParamsException("Mix of recipients with RSA and GOST keys"));
        rsaRecipients = rsa;
        list.push(certificate.x509_dup());
    }
    const EVP_CIPHER* contentAlgorithm = contentCipher(rsaRecipients.value_or(false), cipher);

    const std::string content =
        CoreOptions::value(options, CoreOptions::base64) ? Base64::decode<std::string>(data) : data;
    const Openssl::Ptr<BIO> input = MemoryBio::over(content.data(), content.size());

    // OpenSSL 3 refuses GOST recipients added without a key context of their
    // own ("ctrl failure"), so each recipient is added with one; the message
    // is the same as CMS_encrypt would make for the list.
    const Openssl::Ptr<CMS_ContentInfo> message(
        CMS_encrypt(nullptr, input.get(), contentAlgorithm, kEncryptFlags | CMS_PARTIAL));
    if (!message) raiseOpensslError();
    for (int k = 0; k < sk_X509_num(list.get()); ++k)
        if (!CMS_add1_recipient_cert(message.get(), sk_X509_value(list.get(), k),
                                     kEncryptFlags | CMS_KEY_PARAM))
            raiseOpensslError();

    const Openssl::Ptr<BIO> output = MemoryBio::base64Over(MemoryBio::empty());
    if (!i2d_CMS_bio_stream(output.get(), message.get(), input.get(), kEncryptFlags)) raiseOpensslError();
    if (BIO_flush(output.get()) != 1) raiseOpensslError();
    return MemoryBio::contents(BIO_next(output.get()));
}

std::string TesmondCore::cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                    const std::string& cms) {
    if (cms.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    useDevice(device);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);

        const Openssl::Ptr<CMS_ContentInfo> message = Cms::fromBase64(cms);
        const Openssl::Ptr<BIO> output = MemoryBio::empty();

        EVP_PKEY* const evpKey = key->getEvpPkey();
        checkRecipients(message.get(), EVP_PKEY_id(evpKey));
        Cms::checkContentCipher(message.get());
        openContentKey(message.get(), evpKey, [&] { return device->keyCertificates(keyId); });
        // Of the checks CMS_decrypt makes of the content, only the content
        // cipher's last one (the tag of an AEAD cipher, the MAC of a GOST cipher
        // with OMAC) fails without queuing why.
        if (CMS_decrypt(message.get(), nullptr, nullptr, nullptr, output.get(), kDecryptFlags) != 1) {
            if (ERR_peek_error() == 0) ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
            raiseOpensslError();
        }
        return MemoryBio::contents(output.get());
    });
}
