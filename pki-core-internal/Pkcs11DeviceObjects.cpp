// Device object: keys, certificates, random bytes, token digests, formatting
// and the journal.
#include "Pkcs11Device.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>

#include "Certificate.h"
#include "CoreOptions.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "PrivateKey.h"

namespace {

using Der = std::vector<unsigned char>;

// Digest parameter of GOST R 34.10-2012 keys: the GOST R 34.11-2012 hash of
// the key's size.
const Der gost3411_2012_256_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Der gost3411_2012_512_cryptopro_der_oid = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// Key-generation flags by option name; "journal" excludes the other two.
const struct {
    const char* option;
    int flag;
} keygenOptions[] = {
    {"needPin", PKCS11_KEYGEN_NEED_PIN},
    {"needConfirm", PKCS11_KEYGEN_NEED_CONFIRM},
};
const char* const kJournalOption = "journal";

// GOST key kinds: the size callers give (the signature size in bits), the
// key type and the digest parameter stored with the key.
const struct {
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
    int bits;
    CK_KEY_TYPE keyType;
    const Der* digestOid;
} gostKeyKinds[] = {
    {Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, CKK_GOSTR3410, nullptr},
    {Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, CKK_GOSTR3410,
     &gost3411_2012_256_cryptopro_der_oid},
    {Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024, 0xD4321003,
     &gost3411_2012_512_cryptopro_der_oid},
};

const char* const kCertificateLabel = "Kalvern Plugin";
constexpr size_t kKeyIdSize = 20;

// The token library keeps the category as 16 bits; -1 (unreadable) widens to
// a value no Certificate accepts.
unsigned long widenCategory(uint16_t category) {
    return static_cast<unsigned long>(static_cast<long>(static_cast<int16_t>(category)));
}

// Whether a key or certificate record carries the id.
template <typename Record>
bool sameId(const Record& record, const std::vector<uint8_t>& id) {
    return record.id_len == id.size() && (id.empty() || std::equal(id.begin(), id.end(), record.id));
}

}  // namespace

std::vector<unsigned char> getOidByParams(const std::string& paramset,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
    typedef std::map<std::string, Der> OidMap;
    static const OidMap gost3410_2001_oids = {
        {"A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
        {"B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
        {"C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
        {"XA", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
        {"XB", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}},
    };
    static const OidMap& gost3410_2012_256_oids = gost3410_2001_oids;
    static const OidMap gost3410_2012_512_oids = {
        {"A", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}},
        {"B", {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}},
    };

    const OidMap* oids = nullptr;
    switch (algorithm) {
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
            oids = &gost3410_2001_oids;
            break;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
            oids = &gost3410_2012_256_oids;
            break;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
            oids = &gost3410_2012_512_oids;
            break;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException("Parameter set for a key without one"));
    }
    const auto it = oids->find(paramset);
    if (it == oids->end()) BOOST_THROW_EXCEPTION(BadParamsException("Unknown parameter set"));
    return it->second;
}

std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) {
    PKCS11_key_st* keys = nullptr;
    unsigned int count = 0;
    check(lib()->enumerate_keys(token(), &keys, &count));
    std::set<std::string> ids;
    for (unsigned int i = 0; i < count; ++i) {
        const PKCS11_key_st& key = keys[i];
        if (key.id_len == 0) continue;
        if (!marker.empty() && (!key.subject || marker != key.subject)) continue;
        ids.insert(toHex(key.id, key.id + key.id_len));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

bool Pkcs11Device::isIdUnique(const std::vector<uint8_t>& id) {
    PKCS11_key_st* keys = nullptr;
    unsigned int count = 0;
    check(lib()->enumerate_keys(token(), &keys, &count));
    return std::none_of(keys, keys + count, [&](const PKCS11_key_st& key) { return sameId(key, id); });
}

std::vector<uint8_t> Pkcs11Device::generateUniqueKeyId(size_t count) {
    std::vector<uint8_t> id(count);
    check(lib()->generate_random(m_slot, id.data(), static_cast<unsigned int>(id.size())));
    if (!isIdUnique(id))
        BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("Failed to generate random key ID"));
    return id;
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>& paramset,
                                          const std::string& marker, const std::vector<uint8_t>& id,
                                          PublicKeyAlgorithm algorithm, int bits,
                                          const std::map<std::string, bool>& options) {
    std::vector<uint8_t> keyId = id;
    if (keyId.empty())
        keyId = generateUniqueKeyId(kKeyIdSize);
    else if (!isIdUnique(keyId))
        BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());

    int flags = 0;
    for (const auto& row : keygenOptions)
        if (CoreOptions::value(options, row.option)) flags |= row.flag;
    if (CoreOptions::value(options, kJournalOption)) {
        if (flags != 0)
            BOOST_THROW_EXCEPTION(BadParamsException("A journal key takes no PIN or confirmation"));
        flags |= PKCS11_KEYGEN_JOURNAL;
    }

    PKCS11_keygen_attr_st request{};
    request.id = keyId.data();
    request.id_len = keyId.size();
    request.subject = marker.c_str();
    request.flags = flags;
    Der paramsetOid;
    if (paramset) {
        paramsetOid = getOidByParams(*paramset, algorithm);
        request.gost_params = paramsetOid.data();
        request.gost_params_len = paramsetOid.size();
    }

    if (algorithm == PUBLIC_KEY_ALGORITHM_RSA) {
        check(lib()->generate_RSA_key(token(), static_cast<unsigned int>(bits), &request));
        return toHex(keyId.begin(), keyId.end());
    }
    const auto kind = std::find_if(std::begin(gostKeyKinds), std::end(gostKeyKinds),
                                   [&](const auto& row) { return row.algorithm == algorithm; });
    if (kind == std::end(gostKeyKinds)) BOOST_THROW_EXCEPTION(BadParamsException("Unknown key algorithm"));
    if (bits != kind->bits) BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
    request.key_type = kind->keyType;
    if (kind->digestOid) {
        request.hash_params = kind->digestOid->data();
        request.hash_params_len = kind->digestOid->size();
    }
    check(lib()->generate_GOST_key(token(), &request));
    return toHex(keyId.begin(), keyId.end());
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) {
    std::vector<unsigned char> id = fromHex<std::vector<unsigned char>>(keyId);
    if (id.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Empty key id"));
    PKCS11_key_st* record = lib()->find_key_by_id(token(), id.data(), static_cast<int>(id.size()));
    check(record ? 0 : -1);
    return boost::shared_ptr<PrivateKeyBase>(new PrivateKey(m_registry, record));
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<CertificateBase> certificate) {
    const std::vector<uint8_t> id = certificate->getId();
    if (id.empty()) BOOST_THROW_EXCEPTION(KeyNotFoundException());
    return key(toHex(id.begin(), id.end()));
}

void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
    const boost::shared_ptr<PrivateKeyBase> found = key(keyId);
    check(lib()->delete_key(found->pkcs11Key()));
}

void Pkcs11Device::rereadObjects() {
    lib()->reread_objects(m_slot->token);
}

std::string Pkcs11Device::importCertificate(Certificate& certificate) {
    PKCS11_cert_st* certs = nullptr;
    unsigned int certCount = 0;
    check(lib()->enumerate_certs(token(), &certs, &certCount));
    // Comparing makes OpenSSL cache a token certificate's extension data; one whose extensions do
    // not decode queues errors there that are none of this import's, so they are dropped.
    for (unsigned int i = 0; i < certCount; ++i)
        if (certs[i].x509 &&
            Openssl::quietly([&] { return X509_cmp(certs[i].x509, certificate.x509()) == 0; }))
            BOOST_THROW_EXCEPTION(CertificateExistsException());

    std::vector<uint8_t> id;
    unsigned long category = certificate.category();
    if (category == 0 || category == 1) {
        PKCS11_key_st* keys = nullptr;
        unsigned int keyCount = 0;
        check(lib()->enumerate_keys(token(), &keys, &keyCount));
        // Read only when there is a token key to compare it with: a key that
        // OpenSSL cannot read does not stop a certificate without a key pair.
        Openssl::Ptr<EVP_PKEY> certKey;
        bool matched = false;
        for (unsigned int i = 0; i < keyCount && !matched; ++i) {
            // The library keeps the key object in the record: not freed here.
            EVP_PKEY* keyOfToken = lib()->get_public_key(&keys[i]);
            check(keyOfToken ? 0 : -1);
            if (!certKey) certKey.reset(certificate.publicKey());
            // Keys of another kind compare unequal; what that queues is dropped.
            matched = Openssl::quietly([&] { return EVP_PKEY_cmp(keyOfToken, certKey.get()) == 1; });
            if (matched) id.assign(keys[i].id, keys[i].id + keys[i].id_len);
        }
        if (matched)
            category = 1;
        else if (category == 1)
            BOOST_THROW_EXCEPTION(KeyNotFoundException());
        else
            category = 3;
    }
    if (id.empty()) id = generateUniqueKeyId(kKeyIdSize);
    certificate.setId(id);

    std::string label = kCertificateLabel;
    check(lib()->store_certificate(token(), certificate.x509(), &label[0], id.data(), id.size(), category,
                                   nullptr));
    return certificate.handle();
}

PKCS11_cert_st* Pkcs11Device::findCertificate(const std::string& handle) {
    Certificate::HandleType digest = Certificate::parseHandle(handle);
    PKCS11_token_st* const record = token();
    // The token's certificates are read first, so that a reading the device
    // failed is reported as such, not as a certificate that is not there.
    PKCS11_cert_st* certs = nullptr;
    unsigned int count = 0;
    check(lib()->enumerate_certs(record, &certs, &count));
    PKCS11_cert_st* found =
        lib()->find_cert_by_digest(record, digest.data(), static_cast<int>(digest.size()));
    if (!found) BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
    return found;
}

boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string& handle) {
    const PKCS11_cert_st* record = findCertificate(handle);
    return boost::shared_ptr<CertificateBase>(new Certificate(record, widenCategory(record->category)));
}

void Pkcs11Device::deleteCertificate(const std::string& handle) {
    check(lib()->delete_cert(findCertificate(handle)));
}

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) {
    PKCS11_cert_st* certs = nullptr;
    unsigned int count = 0;
    check(lib()->enumerate_certs(token(), &certs, &count));
    std::set<std::string> handles;
    for (unsigned int i = 0; i < count; ++i)
        if (widenCategory(certs[i].category) == category)
            handles.insert(Certificate(&certs[i], category).handle());
    return std::vector<std::string>(handles.begin(), handles.end());
}

std::vector<Openssl::Ptr<X509>> Pkcs11Device::keyCertificates(const std::string& keyId) {
    const std::vector<uint8_t> id = fromHex<std::vector<uint8_t>>(keyId);
    PKCS11_cert_st* certs = nullptr;
    unsigned int count = 0;
    check(lib()->enumerate_certs(token(), &certs, &count));
    std::vector<Openssl::Ptr<X509>> found;
    for (unsigned int i = 0; i < count; ++i) {
        if (!certs[i].x509 || id.empty() || !sameId(certs[i], id)) continue;
        found.emplace_back(X509_dup(certs[i].x509));
        if (!found.back()) raiseOpensslError();
    }
    return found;
}

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long count) {
    // The token library takes the length as unsigned int: a larger request
    // would come back partly unfilled.
    if (count > UINT_MAX) BOOST_THROW_EXCEPTION(BadParamsException("Too many random bytes requested"));
    std::vector<unsigned char> buffer(count);
    check(lib()->generate_random(m_slot, buffer.data(), static_cast<unsigned int>(count)));
    return buffer;
}

std::vector<uint8_t> Pkcs11Device::digest(const void* data, size_t length, HashType type, bool hardware) {
    PKCS11_token_st* const record = token();
    check(lib()->digest_init(record, type, hardware ? 0 : 1));
    // The library takes at most UINT_MAX bytes per update.
    unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    do {
        const unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(length, UINT_MAX));
        check(lib()->digest_update(record, bytes, chunk));
        bytes += chunk;
        length -= chunk;
    } while (length > 0);

    size_t size = 0;
    switch (type) {
        case HASH_TYPE_GOST3411_94:
        case HASH_TYPE_GOST3411_12_256:
            size = 32;
            break;
        case HASH_TYPE_GOST3411_12_512:
            size = 64;
            break;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException("Hash type not done on the token"));
    }
    std::vector<uint8_t> result(size);
    unsigned long resultLength = size;
    check(lib()->digest_final(record, result.data(), &resultLength));
    return result;
}

void Pkcs11Device::format(std::string soPin, std::string userPin, const std::string& label) {
    if (soPin.empty()) soPin = m_settings.defaultSoPin;
    if (userPin.empty()) userPin = m_settings.defaultUserPin;
    // Under the cache's lock, as every change of the user PIN (see changePin).
    underCache([&](const PinCacheEntry&, std::exception_ptr&) {
        const int formatted = lib()->format_token(m_slot, soPin.c_str(), soPin.size(), userPin.c_str(),
                                                  userPin.size(), label.c_str(), label.size());
        // The token's sessions are closed before it is formatted, so its
        // logins may have ended whatever the formatting answers: the device
        // logs in again at its next use (with the PIN it remembers, when the
        // formatting failed).
        m_loggedIn = false;
        check(formatted);
        // Formatting replaced the token's PINs: the device remembers no PIN,
        // and the cache forgets the token's old PIN.
        m_pin.clear();
        m_cached = false;
        return PinCacheChange::drop();
    });
}

std::vector<uint8_t> Pkcs11Device::journal() {
    unsigned long size = 0;
    check(lib()->get_journal(m_slot, nullptr, &size));
    std::vector<uint8_t> buffer(size);
    unsigned long length = size;
    check(lib()->get_journal(m_slot, size ? buffer.data() : nullptr, &length));
    // A journal that shrank between the two calls is not padded out.
    buffer.resize(std::min(length, size));
    return buffer;
}
