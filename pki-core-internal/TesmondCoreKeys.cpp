// Key pairs: generation, labels, the key's algorithm and deletion.
#include "TesmondCore.h"

#include <algorithm>

#include <openssl/objects.h>

#include "Exception.h"

namespace {

// The public-key algorithm of each OpenSSL key type a token key can have.
const struct {
    // OpenSSL key type, as EVP_PKEY_id returns it.
    int keyType;
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
} keyAlgorithms[] = {
    {NID_id_GostR3410_2001, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001},
    {NID_id_GostR3410_2012_256, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256},
    {NID_id_GostR3410_2012_512, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512},
    {NID_rsaEncryption, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA},
};

// Looks up the key's OpenSSL type in keyAlgorithms. Any type outside those four rows, such as an
// EC key, is refused with BadParamsException.
Pkcs11DeviceBase::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(boost::shared_ptr<PrivateKeyBase> key) {
    const int keyType = EVP_PKEY_id(key->getEvpPkey());
    const auto row = std::find_if(std::begin(keyAlgorithms), std::end(keyAlgorithms),
                                  [keyType](const auto& known) { return known.keyType == keyType; });
    if (row == std::end(keyAlgorithms)) BOOST_THROW_EXCEPTION(BadParamsException("Unknown key type"));
    return row->algorithm;
}

}  // namespace

std::string TesmondCore::generateKeyPair(unsigned long deviceId, const boost::optional<std::string>& paramset,
                                         const std::string& marker, const std::vector<uint8_t>& keyId,
                                         Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int bits,
                                         const std::map<std::string, bool>& options) {
    // Under a lock of its own, released before this operation takes it.
    const Pkcs11DeviceBase::Mechanisms mechanisms =
        getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS>(deviceId);
    // The token's key algorithms are tested as a bit mask. An algorithm without its bit fails
    // before login is required or any argument is checked.
    if ((mechanisms.keyAlgorithms & algorithm) == 0) BOOST_THROW_EXCEPTION(UnsupportedByTokenException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    // The marker is checked after login, so device and login errors come first.
    requireNoNul(marker);
    // paramset, bits and options are passed to the device unchecked here.
    return device->generateKeyPair(paramset, marker, keyId, algorithm, bits, options);
}

std::string TesmondCore::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
    const Lock held = lock();
    return loggedInDevice(deviceId)->key(keyId)->getLabel();
}

void TesmondCore::setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label) {
    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    // The key lookup and the label change both run inside usingKeys. A missing key and a label
    // with a NUL therefore fail there.
    usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        requireNoNul(label);
        key->setLabel(label);
    });
}

template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
TesmondCore::getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long deviceId, const std::string& keyId) {
    // An empty keyId is refused before the lock and before any device lookup.
    if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    // Returns what getPublicKeyAlgorithmFromKey gives inside usingKeys.
    return usingKeys(device, [&] { return getPublicKeyAlgorithmFromKey(device->key(keyId)); });
}

void TesmondCore::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
    const Lock held = lock();
    // No login check precedes this beyond loggedInDevice; the key id goes to the device as given.
    loggedInDevice(deviceId)->deleteKeyPair(keyId);
}
