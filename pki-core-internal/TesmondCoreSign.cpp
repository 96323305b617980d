// CMS signing with the key of a token certificate, and the signed challenge
// of authentication.
#include <openssl/objects.h>

#include "Cms.h"
#include "CoreOptions.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "TesmondCore.h"
#include "Util.h"

namespace {

// The signing options and their CMS flags; CMS_BINARY is always set.
// Signed attributes (with the signing time) come with "addSignTime", and
// never with S/MIME capabilities.
const Cms::OptionFlags signOptions[] = {
    {"detached", false, CMS_DETACHED, 0},
    {"addUserCertificate", true, 0, CMS_NOCERTS},
    {"addSignTime", false, CMS_NOSMIMECAP, CMS_NOATTR},
};

// The random bytes a challenge carries after the caller's salt.
constexpr unsigned long challengeRandomBytes = 32;

std::vector<uint8_t> decodeData(const std::string& data, TesmondCore::DataFormat format) {
    switch (format) {
        case TesmondCore::DATA_FORMAT_PLAIN:
            return std::vector<uint8_t>(data.begin(), data.end());
        case TesmondCore::DATA_FORMAT_BASE64:
            return Base64::decode<std::vector<uint8_t>>(data);
        case TesmondCore::DATA_FORMAT_HASH:
            return fromHex<std::vector<uint8_t>>(data);
    }
    BOOST_THROW_EXCEPTION(BadParamsException());
}

// The digest of the signature: the hash the caller chose for an RSA key, the
// key's own (OpenSSL's default for it) for any other.
const EVP_MD* signingDigest(EVP_PKEY* key, const boost::optional<Pkcs11DeviceBase::HashType>& rsaHash) {
    int number = NID_undef;
    if (EVP_PKEY_id(key) == EVP_PKEY_RSA)
        number = opensslHashAlgorithm(EVP_PKEY_RSA, *rsaHash);
    else if (EVP_PKEY_get_default_digest_nid(key, &number) <= 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    return Openssl::digestByNumber(number);
}

}  // namespace

std::string TesmondCore::sign(unsigned long deviceId, const std::string& certHandle,
                              const std::vector<std::string>& certificates, const std::string& data,
                              const std::string& cms,
                              const boost::optional<Pkcs11DeviceBase::HashType>& rsaHashAlgorithm,
                              DataFormat format, const std::map<std::string, bool>& options) {
    if (certHandle.empty() || (data.empty() && cms.empty()) || (format == DATA_FORMAT_HASH && data.empty()))
        BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    useDevice(device);

    return usingKeys(device, [&] {
        const boost::shared_ptr<CertificateBase> certificate = device->certificate(certHandle);
        const boost::shared_ptr<PrivateKeyBase> key = device->key(certificate);
        EVP_PKEY* const evpKey = key->getEvpPkey();
        const bool rsa = EVP_PKEY_id(evpKey) == EVP_PKEY_RSA;
        if (rsa && !rsaHashAlgorithm)
            BOOST_THROW_EXCEPTION(BadParamsException("RSA key requires hash algorithm"));
        if (!rsa && rsaHashAlgorithm)
            BOOST_THROW_EXCEPTION(BadParamsException("Do not specify hash algorithm when using GOST keys"));

        const unsigned int flags = CMS_BINARY | Cms::flagsOf(options, signOptions);
        if (!(flags & CMS_DETACHED) && format == DATA_FORMAT_HASH)
            BOOST_THROW_EXCEPTION(BadParamsException("Signature must be detached if hash is provided"));
        const bool hardwareHash = CoreOptions::value(options, CoreOptions::hardwareHash);
        if (rsa && hardwareHash)
            BOOST_THROW_EXCEPTION(BadParamsException("Hardware hash is not supported for RSA keys"));
        m_registry->useHardwareHash(hardwareHash);

        Openssl::Stack<X509> extraCertificates(X509_free);
        for (const std::string& text : certificates)
            extraCertificates.push(Certificate(text, Cms::otherCategory).x509_dup());

        const std::vector<uint8_t> content = decodeData(data, format);
        const std::vector<uint8_t> message = Base64::decode<std::vector<uint8_t>>(cms);
        const EVP_MD* digest = signingDigest(evpKey, rsaHashAlgorithm);

        const Openssl::Ptr<CMS_ContentInfo> signedMessage(cmsSign(
            certificate->x509(), evpKey, extraCertificates.get(), content, message, flags, digest, format));
        return Cms::toBase64(signedMessage.get());
    });
}

std::string TesmondCore::authenticate(unsigned long deviceId, const std::string& certHandle,
                                      const std::string& salt) {
    if (salt.empty() || certHandle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    std::string challenge;
    {
        const Lock held = lock();
        const std::vector<unsigned char> random =
            deviceById(deviceId, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->getRandom(challengeRandomBytes);
        challenge = salt + toHex(random.begin(), random.end());
    }
    // sign takes the lock again: an attached message without signed
    // attributes, hashed on the token.
    return sign(deviceId, certHandle, {}, challenge, "", boost::none, DATA_FORMAT_PLAIN,
                {{CoreOptions::hardwareHash, true}});
}
