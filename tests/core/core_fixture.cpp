/*
 * Sets up each core test: SetUp links the token module into a directory, opens a pin cache under a
 * lock name of its own, wraps it in a counting cache, builds a Crypto on them, takes the one
 * device there must be, and makes two cores over that Crypto. TearDown releases these in the
 * reverse order of their dependence, since the Crypto holds the counting cache and that cache
 * holds the pin cache. The helpers make keys and certificates on the token, store certificates
 * publicly through the device or privately straight into the soft token, and record which token
 * functions a call reaches.
 */
#include "core_fixture.h"

#include "Hex.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "Certificate.h"
#include "PrivateKey.h"

namespace coretest {

// Each entry gives a name, the algorithm and bits passed to generateKeyPair as they stand, and the
// OpenSSL NID of the key.
const std::vector<KeyKind> keyKinds = {
    {"GOST R 34.10-2001", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, NID_id_GostR3410_2001},
    {"GOST R 34.10-2012 256", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512,
     NID_id_GostR3410_2012_256},
    {"GOST R 34.10-2012 512", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024,
     NID_id_GostR3410_2012_512},
    {"RSA", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA, 1024, NID_rsaEncryption},
};

void CoreTest::SetUp() {
    ERR_clear_error();
    // The module must be linked before the Crypto below looks in moduleDir; a failed ASSERT here
    // ends SetUp early.
    ASSERT_EQ(symlink(modulePath().c_str(), moduleDir.file(Crypto::moduleName).c_str()), 0);
    // A lock of this test alone, so that parallel test programs do not meet.
    static std::atomic<int> counter{0};
    // The process id keeps parallel test programs apart and the counter keeps tests within one
    // program apart, e.g. "klcore-test-4242-0", then "-1".
    lockName = "klcore-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    cache = std::make_unique<PinCache>(cacheDir.path(), lockName);
    counted = std::make_unique<CountedPinCache>(*cache);
    crypto = std::make_unique<Crypto>(Libp11Wrapper::instance(), counted.get(), moduleDir.path());
    const std::vector<unsigned long> ids = crypto->enumerateDevices();
    // The tests take slot and device_ from this single device, so a second device fails SetUp.
    ASSERT_EQ(ids.size(), 1u);
    slot = ids[0];
    device_ = crypto->device(slot, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    first_ = std::make_unique<TesmondCore>(crypto.get());
    second_ = std::make_unique<TesmondCore>(crypto.get());
}

void CoreTest::TearDown() {
    first_.reset();
    second_.reset();
    crypto.reset();
    counted.reset();
    cache.reset();
}

bool CoreTest::loggedIn() const {
    return device_->isLoggedIn();
}

void CoreTest::login(TesmondCore& core) {
    core.login(slot, kUserPin);
}

std::string CoreTest::generate(TesmondCore& core, const KeyKind& kind, const std::string& marker,
                               const std::vector<uint8_t>& id) {
    // GOST kinds are generated on parameter set "A"; RSA takes no parameter set.
    const bool gost = kind.algorithm != Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA;
    return core.generateKeyPair(slot, gost ? boost::make_optional(std::string("A")) : boost::none, marker, id,
                                kind.algorithm, kind.bits, {});
}

// The certificate is made over the token key's public key, with the default issuer only when the
// spec names none.
std::string CoreTest::certify(const std::string& keyId, objtest::CertSpec wanted) {
    boost::shared_ptr<PrivateKeyBase> key = device_->key(keyId);
    wanted.subjectKey = key->getEvpPkey();
    if (wanted.issuer.empty()) wanted.issuer = {{"CN", "Core Test CA"}};
    return objtest::pem(objtest::makeCertificate(wanted).get());
}

std::string CoreTest::store(const std::string& pem, unsigned long category) {
    Certificate certificate(pem, category);
    return device_->importCertificate(certificate);
}

// The same key gets a public certificate stored through the device and a private one with its own
// serial, whose CKA_ID is the key id read as hex.
CoreTest::CertifiedKey CoreTest::certifiedKey(TesmondCore& core) {
    CertifiedKey made;
    made.keyId = generate(core, keyKinds[1]);
    made.publicCert = store(certify(made.keyId), 1);
    objtest::CertSpec privateSpec;
    privateSpec.serialHex = "03C4";
    made.privateCert =
        storePrivately(certify(made.keyId, privateSpec), 1, fromHex<std::vector<uint8_t>>(made.keyId));
    return made;
}

// The device is bypassed: the object goes into the soft token as private, and it has a CKA_ID only
// when one is given.
std::string CoreTest::storePrivately(const std::string& pem, unsigned long category,
                                     const std::vector<uint8_t>& id) {
    using namespace softtoken::testing;
    const Certificate certificate(pem, category);
    Attributes object = {ulongAttr(CKA_CLASS, CKO_CERTIFICATE),
                         ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                         boolAttr(CKA_TOKEN, true),
                         boolAttr(CKA_PRIVATE, true),
                         ulongAttr(CKA_CERTIFICATE_CATEGORY, category),
                         bytesAttr(CKA_VALUE, objtest::der(certificate.x509()))};
    if (!id.empty()) object.push_back(bytesAttr(CKA_ID, id));
    soft().addObject(slot, object);
    return certificate.handle();
}

std::vector<unsigned char> CoreTest::certificateDer(const std::string& pem) {
    return objtest::der(Certificate(pem, 0).x509());
}

// Logging is switched off again after the call so that later calls stay out of the log.
std::vector<softtoken::testing::CallRecord> CoreTest::tokenCalls(const std::function<void()>& call) {
    soft().enableCallLog();
    soft().clearCallLog();
    call();
    std::vector<softtoken::testing::CallRecord> calls = soft().callLog();
    soft().enableCallLog(false);
    return calls;
}

size_t CoreTest::callsTo(const std::vector<softtoken::testing::CallRecord>& calls,
                         const std::string& function) {
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [&function](const auto& call) { return call.function == function; }));
}

bool CoreTest::called(const std::vector<softtoken::testing::CallRecord>& calls, const std::string& function) {
    return callsTo(calls, function) > 0;
}

}  // namespace coretest
