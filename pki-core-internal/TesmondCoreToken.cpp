// Work with token keys and the token itself, without CMS: token digests, raw
// signatures, VKO, public key values, formatting and the journal.
#include "TesmondCore.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "CoreOptions.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "Util.h"

namespace {

typedef Pkcs11DeviceBase B;

// What each GOST key type signs with and derives with. A signature and a
// public value have the same size; a hash is half of it.
struct GostKeyKind {
    // OpenSSL key type, as EVP_PKEY_id gives it, used as the lookup key of gostKeyKind.
    int keyType;
    // The hash rawSign uses when the caller names none, and the only one it accepts for this key
    // type. journal also signs with it.
    B::HashType hash;
    // Size in bytes of a signature, of a public key value read by getPublicKeyValue, and of the
    // peer key derive expects. Hashes are half of it, for example 32 bytes for a 64-byte
    // signature.
    size_t signatureSize;
    // Passed to the library's VKO call to select the derivation.
    B::PublicKeyAlgorithm vkoAlgorithm;
};
const GostKeyKind gostKeyKinds[] = {
    {NID_id_GostR3410_2001, B::HASH_TYPE_GOST3411_94, 64, B::PUBLIC_KEY_ALGORITHM_GOST3410_2001},
    {NID_id_GostR3410_2012_256, B::HASH_TYPE_GOST3411_12_256, 64, B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256},
    {NID_id_GostR3410_2012_512, B::HASH_TYPE_GOST3411_12_512, 128, B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512},
};

// The UKM derive accepts is exactly this many bytes and may not be all zero.
const size_t kUkmSize = 8;
// Fixed size of the derived value; the buffer is allocated at this size before the call.
const size_t kVkoResultSize = 32;

// The row of a GOST key type; null for any other key type.
const GostKeyKind* gostKeyKind(int keyType) {
    const auto row = std::find_if(std::begin(gostKeyKinds), std::end(gostKeyKinds),
                                  [keyType](const GostKeyKind& kind) { return kind.keyType == keyType; });
    // Returns a pointer into the static table, valid for the program's life.
    return row == std::end(gostKeyKinds) ? nullptr : row;
}

// The row of the key's type; KeyFunctionNotPermittedException unless it is a GOST key.
const GostKeyKind& requireGostKey(PrivateKeyBase* key) {
    const GostKeyKind* kind = gostKeyKind(EVP_PKEY_id(key->getEvpPkey()));
    if (!kind) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    return *kind;
}

// True only for the three hashes listed in gostKeyKinds, so digest accepts no other hash.
bool isTokenHash(B::HashType hash) {
    return std::any_of(std::begin(gostKeyKinds), std::end(gostKeyKinds),
                       [hash](const GostKeyKind& kind) { return kind.hash == hash; });
}

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.begin(), bytes.end());
}

}  // namespace

std::string TesmondCore::digest(unsigned long id, unsigned long hashCode, const std::string& data,
                                const std::map<std::string, bool>& options) {
    // A code beyond int is no hash code, whatever its low bits are.
    const B::HashType hash = hashTypeFromInt(hashCode > INT_MAX ? 0 : static_cast<int>(hashCode));
    if (data.empty() || !isTokenHash(hash)) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    // CACHE_LEFT_ALONE is used and the device is not required to be logged in.
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_LEFT_ALONE);
    // With the base64 option the data is decoded first; otherwise its raw bytes are hashed.
    const std::vector<uint8_t> bytes = CoreOptions::value(options, CoreOptions::base64)
                                           ? Base64::decode<std::vector<uint8_t>>(data)
                                           : bytesOf(data);
    // The digest bytes are returned as hex, for example 32 bytes as 64 characters.
    return hexOf(device->digest(bytes.data(), bytes.size(), hash,
                                CoreOptions::value(options, CoreOptions::hardwareHash)));
}

std::string TesmondCore::rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                                 const boost::optional<Pkcs11DeviceBase::HashType>& hashCode,
                                 const std::map<std::string, bool>& options) {
    if (data.empty() || keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(id);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        const int keyType = EVP_PKEY_id(key->getEvpPkey());
        // Read straight from options by name rather than through a CoreOptions constant.
        const bool computeHash = CoreOptions::value(options, "computeHash");

        B::HashType hash;
        if (keyType == NID_rsaEncryption) {
            // RSA keys sign a hash the caller made.
            if (computeHash) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
            if (!hashCode) BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
            hash = *hashCode;
        } else if (const GostKeyKind* kind = gostKeyKind(keyType)) {
            if (hashCode && *hashCode != kind->hash)
                BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash type"));
            hash = kind->hash;
        } else {
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
        }

        // The text itself is hashed, never its decoding.
        const std::vector<uint8_t> hashBytes =
            computeHash ? device->digest(data.data(), data.size(), hash,
                                         CoreOptions::value(options, CoreOptions::hardwareHash))
                        : fromHex<std::vector<uint8_t>>(data);
        // Without computeHash the data is taken as hex. signHash then checks its decoded length
        // against the key.
        return hexOf(signHash(key.get(), hashBytes, hash));
    });
}

std::vector<uint8_t> TesmondCore::signHash(PrivateKeyBase* key, const std::vector<uint8_t>& hash,
                                           const boost::optional<Pkcs11DeviceBase::HashType>& hashCode) {
    const Libp11Wrapper* library = m_registry->libp11();
    const int keyType = EVP_PKEY_id(key->getEvpPkey());

    if (const GostKeyKind* kind = gostKeyKind(keyType)) {
        std::vector<uint8_t> signature(kind->signatureSize);
        // A hash must be exactly half the signature. For example, a 2012_512 key needs a 64-byte
        // hash for its 128-byte signature.
        if (hash.size() * 2 != signature.size()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong data size"));
        unsigned long length = signature.size();
        // The caller's hash code is passed if given, otherwise the key kind's own.
        if (library->sign_GOST3410(hash.data(), hash.size(), signature.data(), &length, key->pkcs11Key(),
                                   hashCode.value_or(kind->hash)) == -1)
            raiseOpensslError();
        return signature;
    }

    if (keyType == NID_rsaEncryption) {
        if (!hashCode) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
        const int digestNumber = opensslHashAlgorithm(keyType, *hashCode);
        // A hash of another size would be signed into a DigestInfo that no
        // verifier accepts.
        const EVP_MD* md = EVP_get_digestbynid(digestNumber);
        // The hash length must match the digest's size; with SHA-256, for example, exactly 32
        // bytes.
        if (!md || hash.size() != static_cast<size_t>(EVP_MD_size(md)))
            BOOST_THROW_EXCEPTION(BadParamsException("Wrong data size"));
        // The buffer's size is the signature's room; the signature has the
        // key's length, which a modulus read again need not give.
        std::vector<uint8_t> signature(library->get_key_size(key->pkcs11Key()));
        unsigned int length = static_cast<unsigned int>(signature.size());
        if (PKCS11_sign(digestNumber, hash.data(), static_cast<unsigned int>(hash.size()), signature.data(),
                        &length, key->pkcs11Key()) == 0)
            raiseOpensslError();
        // The vector is trimmed to the length PKCS11_sign reports.
        signature.resize(length);
        return signature;
    }

    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
}

std::string TesmondCore::derive(unsigned long id, const std::string& keyId, const std::string& publicKey,
                                const std::string& ukm) {
    if (ukm.empty() || publicKey.empty() || keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(id);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        // A non-GOST key is refused before the hex arguments are decoded.
        requireGostKey(key.get());
        return hexOf(
            derive(key.get(), fromHex<std::vector<uint8_t>>(publicKey), fromHex<std::vector<uint8_t>>(ukm)));
    });
}

std::vector<uint8_t> TesmondCore::derive(PrivateKeyBase* key, const std::vector<uint8_t>& publicKey,
                                         const std::vector<uint8_t>& ukm) {
    if (ukm.size() != kUkmSize) BOOST_THROW_EXCEPTION(BadParamsException("Wrong ukm size"));
    // An 8-byte UKM of all zero bytes is refused even though its size is right.
    if (std::all_of(ukm.begin(), ukm.end(), [](uint8_t byte) { return byte == 0; }))
        BOOST_THROW_EXCEPTION(BadParamsException("Bad ukm"));
    const GostKeyKind& kind = requireGostKey(key);
    // The peer key must be 64 bytes for 2001 and 2012_256 keys and 128 bytes for 2012_512 keys.
    if (publicKey.size() != kind.signatureSize) BOOST_THROW_EXCEPTION(BadParamsException("Wrong key size"));

    std::vector<uint8_t> result(kVkoResultSize);
    unsigned long length = result.size();
    if (m_registry->libp11()->VKO_GOST3410(publicKey.data(), publicKey.size(), ukm.data(), ukm.size(),
                                           result.data(), &length, key->pkcs11Key(), kind.vkoAlgorithm) == -1)
        raiseOpensslError();
    // The result is always kVkoResultSize bytes long.
    return result;
}

std::string TesmondCore::getPublicKeyValue(unsigned long id, const std::string& keyId,
                                           const std::map<std::string, bool>&) {
    if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(id);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        // The buffer is sized by key kind, for example 64 bytes, which gives 128 hex characters. A
        // non-GOST key throws here.
        std::vector<uint8_t> value(requireGostKey(key.get()).signatureSize);
        if (m_registry->libp11()->get_GOST_public_key_value(key->pkcs11Key(), value.data(), value.size()) !=
            1)
            raiseOpensslError();
        return hexOf(value);
    });
}

void TesmondCore::formatToken(unsigned long id, const std::map<std::string, std::string>& options) {
    // Options are read before the lock; an absent option gives whatever CoreOptions::value yields.
    const std::string adminPin = CoreOptions::value(options, "adminPin");
    const std::string newUserPin = CoreOptions::value(options, "newUserPin");

    const Lock held = lock();
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_LEFT_ALONE);
    // The token's label is read only when none is given.
    const std::string newLabel =
        CoreOptions::given(options, "label").value_or_eval([device] { return device->label(); });
    requireNoNul(adminPin);
    requireNoNul(newUserPin);
    requireNoNul(newLabel);
    // The token is reached through deviceById without loggedInDevice; the admin PIN goes to
    // format.
    device->format(adminPin, newUserPin, newLabel);
}

Journal TesmondCore::journal(unsigned long id, const std::string& keyId) {
    if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());

    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(id);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        // RSA keys are refused before the journal is read. Other non-GOST types pass this check
        // and are stopped by requireGostKey once a journal exists.
        if (EVP_PKEY_id(key->getEvpPkey()) == NID_rsaEncryption)
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());

        Journal result;
        result.journal = device->journal();
        // An empty journal is not signed.
        if (result.journal.empty()) return result;
        const GostKeyKind& kind = requireGostKey(key.get());
        const std::vector<uint8_t> hash =
            device->digest(result.journal.data(), result.journal.size(), kind.hash, false);
        result.signature = signHash(key.get(), hash, kind.hash);
        return result;
    });
}
