// The device object: one connected token, its identity, login state, PINs,
// device information, keys, certificates and token services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <kl/openssl_ptr.h>

#include "PinCache.h"
#include "libp11.h"

class CryptoBase;
class Libp11Wrapper;
class CertificateBase;
class Certificate;
class PrivateKeyBase;

class Pkcs11DeviceBase : private boost::noncopyable {
public:
    // Hash codes, as pages know them.
    enum HashType {
        HASH_TYPE_GOST3411_94 = 1,
        HASH_TYPE_GOST3411_12_256 = 2,
        HASH_TYPE_GOST3411_12_512 = 4,
        HASH_TYPE_MD5 = 8,
        HASH_TYPE_SHA1 = 16,
        HASH_TYPE_SHA256 = 32,
        HASH_TYPE_SHA512 = 64
    };

    enum CipherAlgorithm {
        CIPHER_ALGORITHM_DES = 1,
        CIPHER_ALGORITHM_3DES = 2,
        CIPHER_ALGORITHM_AES128 = 4,
        CIPHER_ALGORITHM_AES192 = 8,
        CIPHER_ALGORITHM_AES256 = 16,
        CIPHER_ALGORITHM_GOST28147 = 32
    };

    // The RSA key sizes appear only in the key-algorithm masks of Mechanisms.
    enum PublicKeyAlgorithm {
        PUBLIC_KEY_ALGORITHM_GOST3410_2001 = 1,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 = 4,
        PUBLIC_KEY_ALGORITHM_RSA = 8,
        PUBLIC_KEY_ALGORITHM_RSA_512 = 0x100,
        PUBLIC_KEY_ALGORITHM_RSA_768 = 0x200,
        PUBLIC_KEY_ALGORITHM_RSA_1024 = 0x400,
        PUBLIC_KEY_ALGORITHM_RSA_1280 = 0x800,
        PUBLIC_KEY_ALGORITHM_RSA_1536 = 0x1000,
        PUBLIC_KEY_ALGORITHM_RSA_1792 = 0x2000,
        PUBLIC_KEY_ALGORITHM_RSA_2048 = 0x4000
    };

    enum DeviceType {
        TOKEN_TYPE_UNKNOWN = 0,
        TOKEN_TYPE_KALVERN_LUM = 1,
        TOKEN_TYPE_KALVERN_TIX = 2,
        TOKEN_TYPE_KALVERN_DRAVEL_2 = 3,  // the model with a PIN keypad
        TOKEN_TYPE_KALVERN_LUM_SC = 4
    };

    // Selector of one piece of device information.
    enum DeviceInfo {
        TOKEN_INFO_DEVICE_TYPE = 0,
        TOKEN_INFO_IS_LOGGED_IN = 1,
        TOKEN_INFO_IS_PIN_CACHED = 2,
        TOKEN_INFO_LABEL = 3,
        TOKEN_INFO_MODEL = 4,
        TOKEN_INFO_SERIAL = 5,
        TOKEN_INFO_READER = 6,
        TOKEN_INFO_FORMATS = 7,
        TOKEN_INFO_FEATURES = 8,
        TOKEN_INFO_SPEED = 9,
        TOKEN_INFO_ALGORITHMS = 10,
        TOKEN_INFO_SUPPORTED_MECHANISMS = 11,
        TOKEN_INFO_PIN_RETRIES_LEFT = 12,
        TOKEN_INFO_PINS_INFO = 13
    };

    struct Features {
        bool journal;
        bool pin2;
        bool visualization;
        bool sm;
        bool flashDrive;
        bool rtc;
        bool confirmation;
        bool externalAuth;
        unsigned long bio;  // 0: no biometric support
    };

    struct Pins {
        bool isPinCached;
        bool isPinDefault;
        bool isAdminPinDefault;
        bool canUserChangeUserPin;
        bool canAdminChangeUserPin;
        unsigned long retriesLeft;
    };

    // Bit masks; a "supported" mask includes what the hardware does.
    struct Mechanisms {
        unsigned long ciphers;
        unsigned long ciphersInHardware;
        unsigned long hashes;
        unsigned long hashesInHardware;
        unsigned long keyAlgorithms;
        unsigned long keyAlgorithmsInHardware;
    };

    // What a device lookup does with the PIN cache. CACHE_FOLLOWED: the device
    // takes the cache's word on the token's PIN (a PIN saved or removed by
    // another process included) and logs in with it, under the cache's lock.
    // CACHE_LEFT_ALONE, for calls that need neither the cache nor a login: no
    // cache access and no login, so that they never wait for the cache's lock.
    enum CacheUse { CACHE_FOLLOWED, CACHE_LEFT_ALONE };

    // The order in which mechanisms are listed to pages.
    static const std::vector<HashType> hashArray;
    static const std::vector<CipherAlgorithm> cipherArray;
    static const std::vector<PublicKeyAlgorithm> publicKeyArray;

    virtual ~Pkcs11DeviceBase() = default;
    virtual boost::shared_ptr<CertificateBase> certificate(const std::string& handle) = 0;
    virtual void changePin(const std::string& oldPin, const std::string& newPin) = 0;
    // PIN change entered on the device's own keypad.
    virtual void changePin() = 0;
    virtual void deleteCertificate(const std::string& handle) = 0;
    virtual void deleteKeyPair(const std::string& keyId) = 0;
    // The token answered that a key or certificate the device listed is gone:
    // the next call reads the token's keys and certificates again.
    virtual void rereadObjects() = 0;
    virtual std::vector<uint8_t> digest(const void* data, size_t length, HashType type, bool hardware) = 0;
    virtual std::vector<std::string> enumerateCertificates(unsigned long category) = 0;
    virtual std::vector<std::string> enumerateKeys(const std::string& marker) = 0;
    // Copies of the token's certificates that carry the key's id: those of its key pair.
    virtual std::vector<Openssl::Ptr<X509>> keyCertificates(const std::string& keyId) = 0;
    virtual std::string generateKeyPair(const boost::optional<std::string>& paramset,
                                        const std::string& marker, const std::vector<uint8_t>& id,
                                        PublicKeyAlgorithm algorithm, int bits,
                                        const std::map<std::string, bool>& options) = 0;
    virtual std::string getPin() const = 0;
    virtual std::vector<unsigned char> getRandom(unsigned long count) = 0;
    virtual std::string importCertificate(Certificate& certificate) = 0;
    virtual void initPin(const std::string& soPin, const std::string& newUserPin) = 0;
    virtual bool isLoggedIn() const = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) = 0;
    virtual std::string label() const = 0;
    virtual void login(const std::string& pin) = 0;
    virtual void logout() = 0;
    virtual std::string model() const = 0;
    virtual std::string reader() const = 0;
    virtual void savePin() = 0;
    virtual std::string serialNumber() const = 0;
    virtual void setPin(const std::string& pin) = 0;
    virtual PKCS11_slot_st* slot() const = 0;
    virtual bool removePin() = 0;
    virtual DeviceType type() const = 0;
    virtual void unblockUserPin(const std::string& soPin) = 0;
    // Brings the token's login state in line with a caller's wish.
    virtual void updateState(bool wanted, CacheUse cache) = 0;
    virtual void format(std::string soPin, std::string userPin, const std::string& label) = 0;
    virtual std::vector<uint8_t> journal() = 0;
    virtual unsigned long formats() const = 0;
    virtual Mechanisms mechanisms() const = 0;
    virtual unsigned long speed() const = 0;
    virtual Features features() const = 0;
    virtual Pins pins() const = 0;

    // The user PIN's retries left, without the PIN cache.
    unsigned long retriesLeft() const { return pins().retriesLeft; }
};

// Settings of a device object that are not the token's own.
struct Pkcs11DeviceSettings {
    // The factory PINs that formatting sets when the caller gives none.
    std::string defaultSoPin = "30927146";
    std::string defaultUserPin = "90418263";
};

class Pkcs11Device : public Pkcs11DeviceBase {
public:
    // Logs in with the PIN the cache holds for the token, if any, under the
    // cache's lock; otherwise `pin` (carried over from an earlier device
    // object) is remembered. A cached PIN the token refuses (incorrect or
    // locked) leaves the cache and the device starts logged out; one the
    // login could not be made with for a device error leaves the device
    // logged out and cached, to log in at its next use. A cache that cannot
    // be used now counts as holding nothing. Other failures of the login, and
    // a token without a serial number, fail the construction.
    Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot, boost::optional<std::string> pin,
                 const Pkcs11DeviceSettings& settings = Pkcs11DeviceSettings());
    // Logs the token out unless its PIN is cached.
    ~Pkcs11Device() override;

    boost::shared_ptr<CertificateBase> certificate(const std::string& handle) override;
    void changePin(const std::string& oldPin, const std::string& newPin) override;
    void changePin() override;
    void deleteCertificate(const std::string& handle) override;
    void deleteKeyPair(const std::string& keyId) override;
    void rereadObjects() override;
    std::vector<uint8_t> digest(const void* data, size_t length, HashType type, bool hardware) override;
    std::vector<std::string> enumerateCertificates(unsigned long category) override;
    std::vector<std::string> enumerateKeys(const std::string& marker) override;
    std::vector<Openssl::Ptr<X509>> keyCertificates(const std::string& keyId) override;
    std::string generateKeyPair(const boost::optional<std::string>& paramset, const std::string& marker,
                                const std::vector<uint8_t>& id, PublicKeyAlgorithm algorithm, int bits,
                                const std::map<std::string, bool>& options) override;
    std::string getPin() const override;
    std::vector<unsigned char> getRandom(unsigned long count) override;
    std::string importCertificate(Certificate& certificate) override;
    void initPin(const std::string& soPin, const std::string& newUserPin) override;
    bool isLoggedIn() const override;
    boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
    boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) override;
    std::string label() const override;
    void login(const std::string& pin) override;
    void logout() override;
    std::string model() const override;
    std::string reader() const override;
    void savePin() override;
    std::string serialNumber() const override;
    void setPin(const std::string& pin) override;
    PKCS11_slot_st* slot() const override;
    bool removePin() override;
    DeviceType type() const override;
    void unblockUserPin(const std::string& soPin) override;
    void updateState(bool wanted, CacheUse cache) override;
    void format(std::string soPin, std::string userPin, const std::string& label) override;
    std::vector<uint8_t> journal() override;
    unsigned long formats() const override;
    Mechanisms mechanisms() const override;
    unsigned long speed() const override;
    Features features() const override;
    Pins pins() const override;

    // The PIN a full listing hands to the device object it makes for the same
    // token: the remembered PIN, unless it came from the cache. The new device
    // takes that one from the cache, only while the cache still holds it, so
    // that a PIN dropped there since (a format, a keypad change) is not tried.
    std::string carriedOverPin() const;

    // `count` random bytes from the token that no private key has as its id.
    std::vector<uint8_t> generateUniqueKeyId(size_t count);
    bool isIdUnique(const std::vector<uint8_t>& id);

private:
    // Raises the first queued OpenSSL error when a token-library call failed.
    // A failure that may come from a login the token ended is raised as the
    // lost login (InvalidSessionException, see isLoggedIn) when it was one.
    void check(int result) const;
    const Libp11Wrapper* lib() const;
    // The token record of the slot, read again first when its last reading
    // failed (that reading's failure is raised); DeviceNotFoundException when
    // the token is gone.
    PKCS11_token_st* token() const;
    PKCS11_token_info_st tokenInfo() const;
    // Logs the token's user in with a PIN; the logged-in flag follows.
    void logIn(const std::string& pin);
    // Runs step under the PIN cache's lock with the token's entry
    // (PinCacheBase::update): step answers what becomes of the entry, and may
    // leave an error in its second argument. The entry is settled before that
    // error, or one step raised, leaves; the cache's own errors leave before
    // step runs. Answers whether the entry is as step asked.
    bool underCache(const std::function<PinCacheChange(const PinCacheEntry&, std::exception_ptr&)>& step);
    // Takes the cache's word on the token's PIN under the cache's lock (see
    // CACHE_FOLLOWED), for a caller's wish, or at construction. False when
    // the cache cannot be used now (its lock, a file that cannot be read).
    bool followCache(bool wanted, bool constructing);
    // followCache's step, with the entry the cache holds for the token. A
    // login that fails leaves its error in `failure`, but for a refused PIN
    // the device did not take from the cache before and, at construction, a
    // device error.
    PinCacheChange followEntry(const PinCacheEntry& entry, bool wanted, bool constructing,
                               std::exception_ptr& failure);
    // Logs in again with the remembered PIN, without the cache;
    // PinChangedException when the token refuses it as incorrect.
    void loginWithRememberedPin();
    // A PIN the token refused (incorrect or locked) is never tried again:
    // the device forgets it, and the cache drops it if it still holds it.
    // Failures of the cache are dropped: the refusal is what the caller learns.
    void forgetRefusedPin(const std::string& pin);
    // The token certificate of a handle; CertificateNotFoundException when none.
    PKCS11_cert_st* findCertificate(const std::string& handle);
    // Logs in as the security officer, runs a PIN operation and logs out in
    // every case; a failed operation is raised, its error first. Once the
    // operation succeeded, a logout that fails is dropped: what the token
    // took (a new PIN, an unblocked PIN) stands.
    template <typename Operation>
    void asSecurityOfficer(const std::string& soPin, Operation operation);

    CryptoBase* m_registry;
    PKCS11_slot_st* m_slot;
    std::string m_pin;
    // mutable: a failed session check in isLoggedIn() drops the login.
    mutable bool m_loggedIn;
    // The cache held the remembered PIN for the token when it was last read.
    bool m_cached;
    Pkcs11DeviceSettings m_settings;
};

// The DER of a GOST R 34.10 parameter-set identifier by its name ("A", "B",
// "C", "XA", "XB"; "A", "B" for 512-bit keys); BadParamsException otherwise.
std::vector<unsigned char> getOidByParams(const std::string& paramset,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm);
