// Fixture of the core's tests over the software token.
//
// CoreTest gives each test:
// - the software token in a state folder of its own (softtoken::testing::SoftTokenTest,
//   soft() for the control commands), with its one token in slot `slot`;
// - a token registry `crypto` (Crypto) that loads the module from a folder of the
//   test's own, with a file-backed PIN cache `cache` in another;
// - two TesmondCore objects, first() and second(), standing for two scripting
//   objects of one process with their own login wishes;
// - loggedIn(): whether the registry's device object is logged in, read without a
//   lookup (a lookup would apply a core's wish); valid until a full enumeration;
// - login(core): the core logs in with the token's user PIN kUserPin (kSoPin is the
//   security officer's);
// - generate(core, kind, ...): a key pair of one of keyKinds (GOST R 34.10-2001,
//   GOST R 34.10-2012 256 and 512 bits, RSA 1024) made through the core;
// - certify(keyId, wanted): a PEM certificate for a token key, issued by the software
//   test key under the name "Core Test CA"; store(pem, category): the certificate put
//   on the token through the device object, its handle (for tests of operations that
//   need a certificate on the token without going through the core's import);
//   storePrivately(pem, category, id): the certificate put on the token as another
//   program may store one, a private object, its handle; certificateDer(pem): its DER;
//   certifiedKey(core): a key pair with a public and a private certificate for it;
// - tokenCalls(call): the PKCS#11 calls the token saw during the call; callsTo(calls, function)
//   counts those to a function, called(calls, function) tells whether there is one;
// - errorCodeOf(call), badParamsComment(call) and the certificate helpers of object_test_support.h
//   (namespace objtest).
// Beside it: openssl_cli.h, the openssl command line; openssl_ca.h, the test CA run
// with it (chains, CRLs, software signers, certificates for requests); and
// cms_fixture.h, CmsTest with a token key of every kind certified by that CA.
// A new test file of the core joins core_token_tests in this folder's CMakeLists.txt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <softtoken_fixture.h>

#include "Crypto.h"
#include "PinCache.h"
#include "TesmondCore.h"
#include "object_test_support.h"

namespace coretest {

using objtest::badParamsComment;
using objtest::errorCodeOf;

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// A kind of key pair the token makes: the algorithm and size the core takes,
// and the OpenSSL key type of the key it makes.
struct KeyKind {
    const char* name;
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
    int bits;
    int keyType;
};
extern const std::vector<KeyKind> keyKinds;

// The PIN cache the registry is given: a file-backed cache, with a count of the
// calls made to it.
class CountedPinCache : public PinCacheBase {
public:
    explicit CountedPinCache(PinCacheBase& cache)
        : m_cache(cache) {}
    void save(const std::string& key, const std::string& pin) override {
        ++calls;
        m_cache.save(key, pin);
    }
    boost::optional<std::string> load(const std::string& key) override {
        ++calls;
        return m_cache.load(key);
    }
    bool remove(const std::string& key) override {
        ++calls;
        return m_cache.remove(key);
    }
    bool removeIfHolds(const std::string& key, const std::string& pin) override {
        ++calls;
        return m_cache.removeIfHolds(key, pin);
    }
    bool update(const std::string& key, const PinCacheStep& step) override {
        ++calls;
        return m_cache.update(key, step);
    }

    int calls = 0;

private:
    PinCacheBase& m_cache;
};

class CoreTest : public softtoken::testing::SoftTokenTest {
protected:
    void SetUp() override;
    void TearDown() override;

    TesmondCore& first() { return *first_; }
    TesmondCore& second() { return *second_; }

    // The device object's own login state; no wish is applied.
    bool loggedIn() const;
    void login(TesmondCore& core);
    // A key pair made through the core (paramset "A" for GOST keys); its id.
    std::string generate(TesmondCore& core, const KeyKind& kind, const std::string& marker = "",
                         const std::vector<uint8_t>& id = {});

    // A certificate for the token key keyId (login needed), in PEM.
    std::string certify(const std::string& keyId, objtest::CertSpec wanted = {});
    // The certificate stored on the token through the device object; its handle.
    std::string store(const std::string& pem, unsigned long category);
    // The certificate stored as another program may store one: through the token's
    // controls, as a private object (seen only under a login) of the category, with the
    // id when one is given; its handle.
    std::string storePrivately(const std::string& pem, unsigned long category,
                               const std::vector<uint8_t>& id = {});
    // A key pair made through the core (logged in) with two certificates of category 1 for it:
    // one stored through the device object, one stored by another program as a private object.
    struct CertifiedKey {
        std::string keyId;
        std::string publicCert;   // its handle
        std::string privateCert;  // its handle
    };
    CertifiedKey certifiedKey(TesmondCore& core);
    // The DER of a certificate given as PEM.
    static std::vector<unsigned char> certificateDer(const std::string& pem);
    std::vector<softtoken::testing::CallRecord> tokenCalls(const std::function<void()>& call);
    static size_t callsTo(const std::vector<softtoken::testing::CallRecord>& calls,
                          const std::string& function);
    static bool called(const std::vector<softtoken::testing::CallRecord>& calls, const std::string& function);

    softtoken::testing::TempFolder moduleDir{"core-module"};
    softtoken::testing::TempFolder cacheDir{"core-cache"};
    std::string lockName;
    std::unique_ptr<PinCache> cache;
    std::unique_ptr<CountedPinCache> counted;  // the registry's, over `cache`
    std::unique_ptr<Crypto> crypto;
    unsigned long slot = 0;

private:
    Pkcs11DeviceBase* device_ = nullptr;
    std::unique_ptr<TesmondCore> first_;
    std::unique_ptr<TesmondCore> second_;
};

}  // namespace coretest
