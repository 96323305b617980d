// The PKI operations core: every token and PKI operation a page can ask for,
// with typed arguments, on the process's token registry. One TesmondCore
// belongs to one scripting object and keeps that object's wish to be logged in
// to each device; the devices themselves are shared through the registry.
//
// Lock rule: every public operation holds the registry's mutex from its first
// step to its last (take it with `const Lock held = lock();`), on every way
// out; the lock also starts and ends the operation with an empty OpenSSL error
// queue on its thread. The mutex is not recursive, so no operation calls
// another public operation while holding it. Cheap argument checks that touch no shared state
// come before the lock, as each operation's description orders them.
//
// Source files, one per group of operations:
//   TesmondCore.cpp              the frame: lock, device lookup with the login
//                                wish, login check, device lists, device
//                                information, PINs, login and the PIN cache
//   TesmondCoreAlgorithms.cpp    hashTypeFromInt, cipherAlgFromInt,
//                                opensslHashAlgorithm
//   TesmondCoreKeys.cpp          key pairs
//   TesmondCoreCertificates.cpp  certificates and CertFields
//   TesmondCoreSign.cpp          sign and authenticate
//   Cms.cpp                      cmsSign and its signing steps
//   TesmondCoreVerify.cpp        verify
//   TesmondCoreEncryption.cpp    cmsEncrypt and cmsDecrypt
//   TesmondCoreToken.cpp         token digests, raw signatures, derivation,
//                                public key values, formatting and the journal
//   TesmondCoreRequests.cpp      createPkcs10
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <kl/openssl_error_mark.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "Exception.h"
#include "Pkcs11Device.h"
#include "PrivateKey.h"

class CryptoBase;

// Entries of a distinguished name in order, each a map with the keys "rdn"
// (the attribute) and "value" (its UTF-8 text).
typedef std::vector<std::map<std::string, std::string>> DnList;
// Standard request extensions by name ("keyUsage", "extKeyUsage",
// "certificatePolicies"): (critical, values).
typedef std::map<std::string, std::pair<bool, std::vector<std::string>>> ExtensionsMap;
// The signing-tool extension of a request: (critical, the tool's name).
typedef std::pair<bool, std::string> SubjectSignTool;
// Custom request extensions by dotted identifier: (critical, the value's octets).
typedef std::map<std::string, std::pair<bool, std::vector<uint8_t>>> CustomExtensionsMap;
// Custom request attributes by identifier: the DER of each OBJECT IDENTIFIER value.
typedef std::map<std::string, std::vector<std::vector<uint8_t>>> CustomAttributesMap;

// A certificate's fields in printable form.
struct CertFields {
    DnList issuer;
    DnList subject;
    std::string serialNumber;    // upper-case hexadecimal pairs joined by ":"
    std::string validNotBefore;  // UTC, as 2020-01-01T09:00:00Z
    std::string validNotAfter;
    // "keyUsage", "extKeyUsage", "certificatePolicies", "subjectSignTool"; each only when present.
    std::map<std::string, std::vector<std::string>> extensions;
    std::string text;  // the printed form
};

// The token's operation journal and a signature over it; both empty for an empty journal.
struct Journal {
    std::vector<uint8_t> journal;
    std::vector<uint8_t> signature;
};

// The instances of TesmondCore::getDeviceInfo: selector, result type, device
// operation, and what the device lookup does with the PIN cache: only the
// login state and the PIN information follow it, the rest never waits for it.
// clang-format off
#define KL_TESMOND_DEVICE_INFO(X)                                                                            \
    X(TOKEN_INFO_DEVICE_TYPE,          Pkcs11DeviceBase::DeviceType, type,         CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_IS_LOGGED_IN,         bool,                         isLoggedIn,   CACHE_FOLLOWED)          \
    X(TOKEN_INFO_LABEL,                std::string,                  label,        CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_MODEL,                std::string,                  model,        CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_SERIAL,               std::string,                  serialNumber, CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_READER,               std::string,                  reader,       CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_FORMATS,              unsigned long,                formats,      CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_FEATURES,             Pkcs11DeviceBase::Features,   features,     CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_SPEED,                unsigned long,                speed,        CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms, mechanisms,   CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_PIN_RETRIES_LEFT,     unsigned long,                retriesLeft,  CACHE_LEFT_ALONE)        \
    X(TOKEN_INFO_PINS_INFO,            Pkcs11DeviceBase::Pins,       pins,         CACHE_FOLLOWED)
// clang-format on

// The result type of each instance, so that callers may name the selector only.
template <Pkcs11DeviceBase::DeviceInfo N>
struct DeviceInfoResult;
#define KL_DEVICE_INFO_RESULT(selector, Result, read, cache)                                                 \
    template <>                                                                                              \
    struct DeviceInfoResult<Pkcs11DeviceBase::selector> {                                                    \
        typedef Result type;                                                                                 \
    };
KL_TESMOND_DEVICE_INFO(KL_DEVICE_INFO_RESULT)
#undef KL_DEVICE_INFO_RESULT

template <PrivateKeyBase::KeyInfo N>
struct KeyInfoResult;
template <>
struct KeyInfoResult<PrivateKeyBase::KEY_INFO_ALGORITHM> {
    typedef Pkcs11DeviceBase::PublicKeyAlgorithm type;
};

template <CertificateBase::CertificateInfo N>
struct CertificateInfoResult;
template <>
struct CertificateInfoResult<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER> {
    typedef std::string type;
};

class TesmondCore {
public:
    // The form of the data given to sign.
    enum DataFormat {
        DATA_FORMAT_PLAIN = 0,   // the bytes of the text
        DATA_FORMAT_BASE64 = 1,  // Base64 text
        DATA_FORMAT_HASH = 2,    // a hash in colon hex
    };

    // Keeps the registry (not owned); no login wishes yet.
    explicit TesmondCore(CryptoBase* registry);

    // Devices, device information, PINs and login.

    // Rebuilds every device object; the ids of the present tokens.
    std::vector<unsigned long> enumerateDevices();
    // Slot changes since the last look: "connected" and "disconnected" ids.
    std::map<std::string, std::vector<unsigned long>> updateDevices();
    // One piece of device information, without a login check; the serial number in decimal.
    template <Pkcs11DeviceBase::DeviceInfo N, typename R = typename DeviceInfoResult<N>::type>
    R getDeviceInfo(unsigned long id);
    // The ids of the device's keys, filtered by the marker when it is not empty; login required.
    std::vector<std::string> enumerateKeys(unsigned long id, const std::string& marker);
    // Changes the user PIN, logging in with the old one.
    void changePin(unsigned long id, const std::string& oldPin, const std::string& newPin);
    // Changes the user PIN on the device's own keypad.
    void changePin(unsigned long id);
    // Sets a new user PIN as the security officer; refused while logged in.
    void initPin(unsigned long id, const std::string& adminPin, const std::string& newUserPin);
    // Unblocks the user PIN as the security officer; refused while logged in.
    void unblockUserPin(unsigned long id, const std::string& adminPin);
    // Logs in and records the wish to stay logged in; refused while logged in.
    void login(unsigned long id, const std::string& pin);
    // Forgets the wish to be logged in; the next lookup without it logs out.
    void logout(unsigned long id);
    // Stores the device's PIN in the PIN cache; login required.
    void savePin(unsigned long id);
    // Drops the device's PIN from the PIN cache, and then the wish; true when it was cached.
    bool removePin(unsigned long id);

    // Key pairs.

    // Generates a key pair on the token; the new pair's id. Login required.
    std::string generateKeyPair(unsigned long deviceId, const boost::optional<std::string>& paramset,
                                const std::string& marker, const std::vector<uint8_t>& keyId,
                                Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int bits,
                                const std::map<std::string, bool>& options);
    // The key's label; login required.
    std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
    // Sets the key's label; login required.
    void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
    // One piece of key information; login required.
    template <PrivateKeyBase::KeyInfo N, typename R = typename KeyInfoResult<N>::type>
    R getKeyInfo(unsigned long deviceId, const std::string& keyId);
    // Deletes the key pair; login required.
    void deleteKeyPair(unsigned long deviceId, const std::string& keyId);

    // Certificates.

    // Stores a certificate given as PEM or Base64 on the token; its handle. Login required.
    std::string importCertificate(unsigned long deviceId, const std::string& certificate,
                                  unsigned long category);
    // The handles of the device's certificates of a category.
    std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
    // Deletes a token certificate; login required.
    void deleteCertificate(unsigned long deviceId, const std::string& handle);
    // The fields of a token certificate.
    CertFields parseCertificate(unsigned long deviceId, const std::string& handle);
    // The fields of a certificate given as PEM or Base64.
    CertFields parseCertificateFromString(const std::string& certificate);
    // The id of the token key that belongs to a token certificate; login required.
    std::string getKeyByCertificate(unsigned long deviceId, const std::string& handle);
    // A token certificate as PEM.
    std::string getCertificate(unsigned long deviceId, const std::string& handle);
    // One piece of certificate information.
    template <CertificateBase::CertificateInfo N, typename R = typename CertificateInfoResult<N>::type>
    R getCertificateInfo(unsigned long deviceId, const std::string& handle);

    // CMS signing and authentication.

    // Signs data (or adds a signer to cms) with the key of a token certificate; Base64 DER.
    std::string sign(unsigned long deviceId, const std::string& certHandle,
                     const std::vector<std::string>& certificates, const std::string& data,
                     const std::string& cms,
                     const boost::optional<Pkcs11DeviceBase::HashType>& rsaHashAlgorithm, DataFormat format,
                     const std::map<std::string, bool>& options);
    // Signs the salt followed by fresh token randomness; Base64 DER.
    std::string authenticate(unsigned long deviceId, const std::string& certHandle, const std::string& salt);

    // CMS verification.

    // Checks a SignedData; false only for a content digest or signature that does not match.
    bool verify(unsigned long deviceId, const std::string& cms, const std::string& data,
                const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                const std::vector<std::string>& crls, const std::map<std::string, bool>& options);

    // CMS encryption and decryption.

    // Encrypts data to recipient certificates; Base64 of the EnvelopedData.
    std::string cmsEncrypt(unsigned long deviceId, const std::string& second,
                           const std::vector<std::string>& recipients, const std::string& data,
                           const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
                           const std::map<std::string, bool>& options);
    // Decrypts an EnvelopedData with a token key; the content bytes.
    std::string cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms);

    // Token digests, raw signatures, derivation and the journal.

    // Hashes data on the device; colon hex.
    std::string digest(unsigned long id, unsigned long hashCode, const std::string& data,
                       const std::map<std::string, bool>& options);
    // Signs a hash (or data hashed on the device) with a token key; colon hex of the bare signature.
    std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                        const boost::optional<Pkcs11DeviceBase::HashType>& hashCode,
                        const std::map<std::string, bool>& options);
    // VKO of a token GOST key with a peer's public value; colon hex of the 32-byte result.
    std::string derive(unsigned long id, const std::string& keyId, const std::string& publicKey,
                       const std::string& ukm);
    // The public value of a token GOST key; colon hex.
    std::string getPublicKeyValue(unsigned long id, const std::string& keyId,
                                  const std::map<std::string, bool>& options);
    // Formats the token ("adminPin", "newUserPin", "label").
    void formatToken(unsigned long id, const std::map<std::string, std::string>& options);
    // The token's journal with a signature of the key over it.
    Journal journal(unsigned long id, const std::string& keyId);

    // Certificate requests.

    // A PKCS#10 request for a token key pair, signed by its private key; PEM.
    std::string createPkcs10(unsigned long deviceId, const std::string& keyId, const DnList& subject,
                             const ExtensionsMap& extensions,
                             const boost::optional<SubjectSignTool>& subjectSignTool,
                             Pkcs11DeviceBase::HashType hash, const CustomExtensionsMap& customExtensions,
                             const CustomAttributesMap& customAttributes);

private:
    // The registry's mutex, and this thread's OpenSSL error queue emptied when
    // it is taken and again before it is released: an operation answers with
    // no error queued before it and, when it succeeds, leaves none behind.
    class Lock {
    public:
        explicit Lock(boost::mutex& mutex)
            : m_held(mutex) {}

    private:
        boost::unique_lock<boost::mutex> m_held;
        Openssl::CleanErrorQueue m_queue;
    };

    // Takes the lock; the operation holds the result until it returns.
    [[nodiscard]] Lock lock() const;
    // The device of the id, its login state brought in line with this object's
    // wish, with or without the PIN cache; the mutex must be held. A lookup
    // that finds the session lost or the remembered PIN changed forgets the wish.
    Pkcs11DeviceBase* deviceById(unsigned long id, Pkcs11DeviceBase::CacheUse cache);
    // NotLoggedInException unless the device is logged in.
    void checkLoggedState(const Pkcs11DeviceBase* device) const;
    // deviceById following the PIN cache, then the login check.
    Pkcs11DeviceBase* loggedInDevice(unsigned long id);
    // deviceById following the PIN cache, for reads of the token's
    // certificates (a verification's CA certificates included), which need no
    // login but see the private ones only under one: a device that lost its
    // login logs in again as the wish or the cache asks before the token is
    // read.
    Pkcs11DeviceBase* certificateReader(unsigned long id);
    // Runs a use of the device's token keys and answers what it answers. A
    // session whose login ended sees no private key, so a failure that may
    // come from a lost login first has the session checked: a lost login is
    // raised as such (InvalidSessionException) and logs the device out. When,
    // with the login standing, the token answers that an object of the use is
    // not there (another program deleted it), the device reads its keys and
    // certificates again at the next call, which then answers what the token
    // holds (the key not found); the failure goes on to the caller.
    template <typename Use>
    static auto usingKeys(Pkcs11DeviceBase* device, Use use) -> decltype(use()) {
        try {
            return use();
        } catch (const OpensslException& failure) {
            if (failure.loginMayBeLost()) device->isLoggedIn();
            if (failure.objectGone()) device->rereadObjects();
            throw;
        }
    }
    // Points the GOST engine at the device's token session; a session that
    // cannot be opened raises its error, no memory for the engine's data
    // NotEnoughMemoryException.
    void useDevice(Pkcs11DeviceBase* device);

    // The fields of a certificate.
    static CertFields parseCertificate(const boost::shared_ptr<CertificateBase>& certificate);
    // Builds a new SignedData or adds a signer to the DER of one; owned by the caller, never null.
    static CMS_ContentInfo* cmsSign(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certificates,
                                    const std::vector<uint8_t>& data, const std::vector<uint8_t>& cms,
                                    unsigned int flags, const EVP_MD* digest, DataFormat format);
    // The bare signature of a hash by a token key; the mutex must be held.
    std::vector<uint8_t> signHash(PrivateKeyBase* key, const std::vector<uint8_t>& hash,
                                  const boost::optional<Pkcs11DeviceBase::HashType>& hashCode);
    // VKO of a token key with a peer's public value; the mutex must be held.
    std::vector<uint8_t> derive(PrivateKeyBase* key, const std::vector<uint8_t>& publicKey,
                                const std::vector<uint8_t>& ukm);

    CryptoBase* m_registry;
    // This object's wish to be logged in, by device id: an absent entry means
    // no; entries are only set to true or erased.
    std::map<unsigned long, bool> m_loginWanted;
};

// The instances, defined in the source file of their group.
#define KL_DECLARE_DEVICE_INFO(selector, Result, read, cache)                                                \
    template <>                                                                                              \
    Result TesmondCore::getDeviceInfo<Pkcs11DeviceBase::selector, Result>(unsigned long id);
KL_TESMOND_DEVICE_INFO(KL_DECLARE_DEVICE_INFO)
#undef KL_DECLARE_DEVICE_INFO

template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
TesmondCore::getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long deviceId, const std::string& keyId);

template <>
std::string TesmondCore::getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER, std::string>(
    unsigned long deviceId, const std::string& handle);

// For the core's operations: BadParamsException when a text that goes on as a
// C string (to the token or into a certificate request) holds a NUL, which
// would cut it there without a word.
void requireNoNul(const std::string& text);
void requireNoNul(const std::vector<std::string>& texts);

// A hash code given by a page as a HashType; BadParamsException ("Wrong hash
// algorithm") unless it is exactly one of the hash codes.
Pkcs11DeviceBase::HashType hashTypeFromInt(int value);
// A cipher code given by a page as a CipherAlgorithm; BadParamsException
// ("Wrong cipher algorithm") unless it is exactly one of the cipher codes.
Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value);
// For the core's operations: the OpenSSL object number of the digest of a hash
// code, after checking that a key of the OpenSSL key type may use it;
// BadParamsException ("Wrong key type", "Wrong hash algorithm") otherwise.
int opensslHashAlgorithm(int keyType, Pkcs11DeviceBase::HashType hash);
