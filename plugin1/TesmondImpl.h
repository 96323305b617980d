// The request translation of one scripting object: script values and option objects in, the
// core's typed arguments out, and the core's results back as script values.
//
// Every operation runs on the thread of the call and takes no lock of its own (the core takes the
// registry's mutex). The core's exceptions pass unchanged; an enumerated value out of range raises
// BadParamsException; a value the framework cannot convert raises FB::bad_variant_cast.
//
// Source files, one per group of operations:
//   TesmondImpl.cpp              devices, device information, PINs and login
//   TesmondImplKeys.cpp          key pairs
//   TesmondImplCertificates.cpp  certificates
//   TesmondImplSign.cpp          signing, verification and authentication
//   TesmondImplEncryption.cpp    encryption, decryption and certificate requests
//   TesmondImplToken.cpp         digests, raw signatures, derivation and the journal
#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "TesmondCore.h"
#include "fb/variant.h"

class CryptoBase;

class TesmondImpl {
public:
    // Builds the core on the process's registry (not owned), with no login wishes.
    explicit TesmondImpl(CryptoBase* registry);

    // Devices, device information, PINs and login.

    // Options "mode": absent, 0 or 1 gives the array of device ids; 2 the object of changes.
    FB::variant enumerateDevices(const boost::optional<FB::variant>& options);
    // One piece of device information (selectors 0 to 13) shaped as a script value.
    FB::variant getDeviceInfo(unsigned long deviceId, unsigned long infoType);
    // The token's label.
    std::string getDeviceLabel(unsigned long deviceId);
    // The token's model.
    std::string getDeviceModel(unsigned long deviceId);
    // The token's type.
    Pkcs11DeviceBase::DeviceType getDeviceType(unsigned long deviceId);
    // Changes the user PIN, sets it as administrator ("useAdminPin"), or starts the keypad change.
    void changePin(unsigned long deviceId, const boost::optional<std::string>& oldPin,
                   const boost::optional<std::string>& newPin, const FB::VariantMap& options);
    // Unblocks the user PIN with the administrator PIN.
    void unblockUserPin(unsigned long deviceId, const std::string& adminPin);
    // Logs in with the user PIN and keeps this object's wish to stay logged in.
    void login(unsigned long deviceId, const std::string& pin);
    // Withdraws this object's wish to be logged in.
    void logout(unsigned long deviceId);
    // Stores the logged-in device's PIN in the PIN cache.
    void savePin(unsigned long deviceId);
    // Drops the device's PIN from the PIN cache; whether it was there.
    bool removePin(unsigned long deviceId);

    // Key pairs.

    // The ids (colon hex) of the device's keys, filtered by the marker when it is not empty.
    std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string& marker);
    // Generates a key pair as the options describe; the new key id in colon hex.
    std::string generateKeyPair(unsigned long deviceId, boost::optional<std::string> paramset,
                                const std::string& marker, const FB::VariantMap& options);
    // The key's label.
    std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
    // Sets the key's label.
    void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
    // Selector 1 only: the key's public-key algorithm code, an unsigned number.
    FB::variant getKeyInfo(unsigned long deviceId, const std::string& keyId, unsigned long infoType);
    // Deletes the key pair.
    void deleteKeyPair(unsigned long deviceId, const std::string& keyId);

    // Certificates.

    // Stores a certificate (PEM or Base64) under a category; its handle.
    std::string importCertificate(unsigned long deviceId, const std::string& certificate,
                                  unsigned long category);
    // The handles of the device's certificates of a category.
    std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
    // Deletes a token certificate.
    void deleteCertificate(unsigned long deviceId, const std::string& handle);
    // A token certificate as the certificate object.
    FB::VariantMap parseCertificate(unsigned long deviceId, const std::string& handle);
    // A certificate given as PEM or Base64, as the certificate object.
    FB::VariantMap parseCertificateFromString(const std::string& certificate);
    // The id (colon hex) of the token key that belongs to a token certificate.
    std::string getKeyByCertificate(unsigned long deviceId, const std::string& handle);
    // A token certificate as PEM.
    std::string getCertificate(unsigned long deviceId, const std::string& handle);
    // Selector 0 only: the certificate's serial number, a text.
    FB::variant getCertificateInfo(unsigned long deviceId, const std::string& handle, unsigned long infoType);

    // Signing, verification and authentication.

    // A CMS SignedData by the key of a token certificate; Base64 of the DER.
    std::string sign(unsigned long deviceId, const std::string& certHandle, const std::string& data,
                     unsigned long dataFormat, const FB::VariantMap& options);
    // Whether a CMS SignedData verifies.
    bool verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options);
    // The signed challenge of the salt; Base64.
    std::string authenticate(unsigned long deviceId, const std::string& certHandle, const std::string& salt);

    // Encryption, decryption and certificate requests.

    // A CMS EnvelopedData for one recipient certificate or an array of them; Base64.
    std::string cmsEncrypt(unsigned long deviceId, const std::string& second, const FB::variant& recipients,
                           const std::string& data, const FB::VariantMap& options);
    // The decrypted content of a CMS EnvelopedData, byte for byte; the options are not read.
    std::string cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms,
                           const FB::VariantMap& options);
    // A PKCS#10 request signed by a token key; PEM. Options: a boolean or an object.
    std::string createPkcs10(unsigned long deviceId, const std::string& keyId, const FB::VariantList& subject,
                             const FB::VariantMap& extensions, const FB::variant& options);

    // Digests, raw signatures, derivation and the journal.

    // A digest computed by the device; colon hex.
    std::string digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                       const FB::VariantMap& options);
    // A bare signature by a token key; colon hex.
    std::string rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                        const FB::VariantMap& options);
    // VKO of a token key with a peer's public value ("ukm" or the default); colon hex.
    std::string derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                       const FB::VariantMap& options);
    // The public value of a token GOST key; colon hex. The options are not read.
    std::string getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                  const FB::VariantMap& options);
    // Formats the token ("adminPin", "newUserPin", "label").
    void formatToken(unsigned long deviceId, const FB::VariantMap& options);
    // Null for an empty journal, else the object {"journal", "signature"} in colon hex.
    FB::variant getJournal(unsigned long deviceId, const std::string& keyId, const FB::VariantMap& options);

private:
    // The certificate object: each key only when its value is not empty.
    static FB::VariantMap fillCertFields(const CertFields& fields);

    TesmondCore core;
};
