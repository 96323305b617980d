// Device objects on the software token, made by the token registry as the
// core meets them: PIN cache logins, PIN management, device information,
// key pairs, certificates and token services.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <boost/exception/get_error_info.hpp>
#include <softtoken_fixture.h>

#include "Certificate.h"
#include "Crypto.h"
#include "DeviceTestSupport.h"
#include "Hex.h"
#include "PinCache.h"
#include "PrivateKey.h"

namespace {

using softtoken::testing::TempFolder;

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// PEM of a certificate for a public key, signed by a software key, with a
// common name that tells the certificates of one test apart.
std::string certificatePem(EVP_PKEY* subjectKey, const std::string& commonName) {
    objtest::CertSpec fields;
    fields.subject = {{"CN", commonName}};
    const Openssl::Ptr<X509> cert = objtest::makeCertificate(fields);
    X509_set_pubkey(cert.get(), subjectKey);
    EXPECT_GT(X509_sign(cert.get(), objtest::softwareKey(), EVP_sha256()), 0);
    return objtest::pem(cert.get());
}

class DeviceOnTokenTest : public softtoken::testing::SoftTokenTest {
protected:
    void SetUp() override {
        ERR_clear_error();
        ASSERT_EQ(symlink(modulePath().c_str(), moduleDir.file("libklpkcs11lum.dylib").c_str()), 0);
        lockName = "klmodel-device-test-" + std::to_string(::getpid());
        cache = std::make_unique<PinCache>(cacheDir.path(), lockName);
        crypto = std::make_unique<Crypto>(Libp11Wrapper::instance(), cache.get(), moduleDir.path());
        const std::vector<unsigned long> ids = crypto->enumerateDevices();
        ASSERT_EQ(ids.size(), 1u);
        slot = ids[0];
    }

    void TearDown() override {
        crypto.reset();
        cache.reset();
    }

    Pkcs11DeviceBase* device(bool loginWanted = false) {
        return crypto->device(slot, loginWanted, Pkcs11DeviceBase::CACHE_FOLLOWED);
    }

    Pkcs11DeviceBase* loggedIn() {
        Pkcs11DeviceBase* d = device();
        d->login(kUserPin);
        return d;
    }

    std::string generate(Pkcs11DeviceBase* d, const std::string& marker,
                         Pkcs11DeviceBase::PublicKeyAlgorithm algorithm =
                             Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                         int bits = 512) {
        return d->generateKeyPair(boost::none, marker, {}, algorithm, bits, {});
    }

    // A certificate made from text, for the public key of a token key or for
    // the issuer's own software key.
    std::unique_ptr<Certificate> certificateFor(Pkcs11DeviceBase* d, const std::string& keyId,
                                                unsigned long category, const std::string& name) {
        EVP_PKEY* subjectKey = keyId.empty() ? objtest::softwareKey() : d->key(keyId)->getEvpPkey();
        return std::make_unique<Certificate>(certificatePem(subjectKey, name), category);
    }

    TempFolder moduleDir{"device-module"};
    TempFolder cacheDir{"device-cache"};
    std::string lockName;
    std::unique_ptr<PinCache> cache;
    std::unique_ptr<Crypto> crypto;
    unsigned long slot = 0;
};

TEST_F(DeviceOnTokenTest, IdentityAndDeviceInformation) {
    Pkcs11DeviceBase* d = device();
    EXPECT_EQ(d->type(), Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_LUM);
    EXPECT_EQ(d->model(), "Kalvern Lum");
    EXPECT_EQ(d->label(), "Kalvern Lum");
    EXPECT_EQ(d->reader(), "Kalvern Lum Reader 0");
    EXPECT_EQ(d->serialNumber(), soft().token(slot).at("serial"));
    EXPECT_EQ(d->formats(), 0x1u);
    EXPECT_EQ(d->speed(), 3u);  // token type 1
    const auto pins = d->pins();
    EXPECT_TRUE(pins.isPinDefault);
    EXPECT_TRUE(pins.isAdminPinDefault);
    EXPECT_TRUE(pins.canUserChangeUserPin);
    EXPECT_TRUE(pins.canAdminChangeUserPin);
    EXPECT_FALSE(pins.isPinCached);
    EXPECT_EQ(pins.retriesLeft, 10u);
    EXPECT_FALSE(d->features().journal);
    const auto m = d->mechanisms();
    EXPECT_EQ(m.keyAlgorithms & 0x7, 0x7u);
    EXPECT_EQ(m.hashesInHardware & 0x7, 0x7u);
    EXPECT_EQ(m.hashes, 0x7Fu);
    EXPECT_EQ(m.ciphers & 0x1F, 0x1Fu);

    soft().setToken(slot, {{"extflags", "0x48f"}, {"userleft", "4"}, {"microcode", "30"}});
    EXPECT_EQ(d->speed(), 5u);
    EXPECT_TRUE(d->features().journal);
    EXPECT_TRUE(d->features().externalAuth);
    EXPECT_FALSE(d->pins().isPinDefault);
    EXPECT_EQ(d->pins().retriesLeft, 4u);
}

TEST_F(DeviceOnTokenTest, CachedPinKeepsTheTokenLoggedIn) {
    Pkcs11DeviceBase* d = loggedIn();
    d->savePin();
    EXPECT_EQ(cache->load(d->serialNumber()).value_or(""), kUserPin);

    // A new device object logs in from the cache and stays logged in.
    crypto->enumerateDevices();
    d = device(false);
    EXPECT_TRUE(d->isLoggedIn());
    EXPECT_TRUE(d->pins().isPinCached);
    d->logout();
    EXPECT_TRUE(d->isLoggedIn());
    EXPECT_FALSE(generate(d, "cached").empty());

    // Back to a plain login: the wish to be logged out now counts.
    EXPECT_TRUE(d->removePin());
    EXPECT_FALSE(cache->load(d->serialNumber()));
    d = device(false);
    EXPECT_FALSE(d->isLoggedIn());
}

TEST_F(DeviceOnTokenTest, CachedPinChangedElsewhereIsDropped) {
    Pkcs11DeviceBase* d = loggedIn();
    d->savePin();
    const std::string serial = d->serialNumber();
    soft().setTokenField(slot, "userpin", "11223344");
    soft().dropLogins(slot);
    crypto->enumerateDevices();
    d = device(true);
    EXPECT_FALSE(d->isLoggedIn());
    EXPECT_FALSE(d->pins().isPinCached);
    EXPECT_EQ(d->getPin(), "");
    EXPECT_FALSE(cache->load(serial));
}

// A token that dropped the login of a cached PIN is logged in again: by the
// next lookup, whatever the wish, and by a page's login. A cached PIN that the
// token then refuses leaves the cache and is not tried again.
TEST_F(DeviceOnTokenTest, CachedPinLogsInAgainAfterTheTokenDroppedTheLogin) {
    Pkcs11DeviceBase* d = loggedIn();
    const std::string keyId = generate(d, "cached");
    d->savePin();
    const auto listsTheKey = [&](Pkcs11DeviceBase* device) {
        const std::vector<std::string> keys = device->enumerateKeys("");
        return std::find(keys.begin(), keys.end(), keyId) != keys.end();
    };

    // Logged out from outside: the session check notices, the lookup logs in.
    soft().dropLogins(slot);
    EXPECT_EQ(errorCodeOf([&] { d->isLoggedIn(); }), KL_PC_SESSION_INVALID);
    d = device(false);
    EXPECT_TRUE(d->isLoggedIn());
    EXPECT_TRUE(d->pins().isPinCached);
    EXPECT_TRUE(listsTheKey(d));  // private keys: the token itself is logged in

    // A PIN change with a wrong old PIN drops the login; a page's login restores it.
    EXPECT_EQ(errorCodeOf([&] { d->changePin("00000000", "11223344"); }), KL_PC_PIN_INCORRECT);
    EXPECT_FALSE(d->isLoggedIn());
    d->login(kUserPin);
    EXPECT_TRUE(d->isLoggedIn());
    EXPECT_TRUE(listsTheKey(d));
    EXPECT_TRUE(d->pins().isPinCached);

    // The PIN changed elsewhere: code 8 once, the cache forgets it, no retry.
    soft().setTokenField(slot, "userpin", "11223344");
    soft().dropLogins(slot);
    EXPECT_EQ(errorCodeOf([&] { d->isLoggedIn(); }), KL_PC_SESSION_INVALID);
    const std::string retries = soft().token(slot).at("userleft");
    EXPECT_EQ(errorCodeOf([&] { device(false); }), KL_PC_PIN_CHANGED);
    EXPECT_FALSE(cache->load(d->serialNumber()));
    EXPECT_FALSE(d->pins().isPinCached);
    EXPECT_FALSE(device(false)->isLoggedIn());
    EXPECT_EQ(soft().token(slot).at("userleft"), std::to_string(std::stoi(retries) - 1));
}

TEST_F(DeviceOnTokenTest, RememberedPinFollowsTheWish) {
    loggedIn();
    crypto->enumerateDevices();  // the new object holds the PIN, logged out
    EXPECT_FALSE(device(false)->isLoggedIn());
    EXPECT_TRUE(device(true)->isLoggedIn());
    EXPECT_FALSE(device(false)->isLoggedIn());

    // A PIN the token refused is forgotten: the next wish tries nothing.
    soft().setTokenField(slot, "userpin", "11223344");
    EXPECT_EQ(errorCodeOf([&] { device(true); }), KL_PC_PIN_CHANGED);
    EXPECT_EQ(device(false)->getPin(), "");
    const std::string retries = soft().token(slot).at("userleft");
    EXPECT_FALSE(device(true)->isLoggedIn());
    EXPECT_EQ(soft().token(slot).at("userleft"), retries);

    // Another process changed the PIN and saved the new one in the cache: the
    // PIN kept here is not tried, the cache's one logs in.
    Pkcs11DeviceBase* d = device(false);
    d->login("11223344");
    d->logout();
    soft().setTokenField(slot, "userpin", "55556666");
    cache->save(d->serialNumber(), "55556666");
    EXPECT_TRUE(device(true)->isLoggedIn());
    EXPECT_EQ(soft().token(slot).at("userleft"), "10");
    EXPECT_EQ(d->getPin(), "55556666");
    ASSERT_TRUE(cache->remove(d->serialNumber()));

    // A lost session is noticed once.
    d = device(false);
    d->login("55556666");
    soft().dropLogins(slot);
    EXPECT_EQ(errorCodeOf([&] { d->isLoggedIn(); }), KL_PC_SESSION_INVALID);
    EXPECT_FALSE(d->isLoggedIn());
}

TEST_F(DeviceOnTokenTest, PinManagement) {
    Pkcs11DeviceBase* d = loggedIn();
    d->changePin(kUserPin, "55556666");
    EXPECT_EQ(soft().token(slot).at("userpin"), "55556666");
    EXPECT_EQ(d->getPin(), "55556666");
    EXPECT_EQ(errorCodeOf([&] { d->changePin(kUserPin, "77778888"); }), KL_PC_PIN_INCORRECT);
    EXPECT_FALSE(d->isLoggedIn());

    // As the security officer: a rejected new PIN still ends the SO login.
    EXPECT_EQ(errorCodeOf([&] { d->initPin(kSoPin, "1"); }), KL_PC_PIN_LENGTH_INVALID);
    d->initPin(kSoPin, "12121212");
    EXPECT_EQ(soft().token(slot).at("userpin"), "12121212");
    d->login("12121212");
    EXPECT_TRUE(d->isLoggedIn());
    d->logout();

    soft().setTokenField(slot, "userleft", "0");
    EXPECT_EQ(errorCodeOf([&] { d->login("12121212"); }), KL_PC_PIN_LOCKED);
    EXPECT_EQ(errorCodeOf([&] { d->unblockUserPin("00000000"); }), KL_PC_PIN_INCORRECT);
    d->unblockUserPin(kSoPin);
    d->login("12121212");
    EXPECT_TRUE(d->isLoggedIn());
}

TEST_F(DeviceOnTokenTest, KeypadPinChange) {
    EXPECT_EQ(errorCodeOf([&] { device()->changePin(); }), KL_PC_UNSUPPORTED_BY_TOKEN);

    const CK_SLOT_ID keypadSlot = soft().addReader("Keypad reader");
    soft().insertToken(keypadSlot, {{"model", "Kalvern Dravel 2"}, {"serial", "00000000000000K2"}});
    ASSERT_EQ(crypto->enumerateDevices().size(), 2u);
    Pkcs11DeviceBase* keypad = crypto->device(keypadSlot, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_EQ(keypad->type(), Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_DRAVEL_2);
    EXPECT_EQ(keypad->formats(), 0xFu);
    soft().queueKeypad(keypadSlot, kUserPin, "24682468");
    keypad->changePin();
    EXPECT_EQ(soft().token(keypadSlot).at("userpin"), "24682468");
    EXPECT_NE(errorCodeOf([&] { keypad->changePin(); }), 0);  // nothing typed on the keypad
}

TEST_F(DeviceOnTokenTest, KeyPairsByMarker) {
    using B = Pkcs11DeviceBase;
    Pkcs11DeviceBase* d = loggedIn();
    const std::string a = generate(d, "first", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001);
    const std::string b = generate(d, "first", B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024);
    const std::string c =
        d->generateKeyPair(std::string("B"), "second", {0x01, 0x02},
                           B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {{"needPin", true}});
    const std::string r = generate(d, "", B::PUBLIC_KEY_ALGORITHM_RSA, 1024);
    EXPECT_EQ(a.size(), 59u);
    EXPECT_EQ(c, "01:02");

    std::vector<std::string> first = {a, b};
    std::sort(first.begin(), first.end());
    EXPECT_EQ(d->enumerateKeys("first"), first);
    EXPECT_EQ(d->enumerateKeys("second"), std::vector<std::string>{c});
    EXPECT_EQ(d->enumerateKeys("").size(), 4u);
    EXPECT_EQ(errorCodeOf([&] { generate(d, "x", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 1024); }),
              KL_PC_BAD_PARAMS);
    EXPECT_EQ(errorCodeOf([&] {
                  d->generateKeyPair(boost::none, "", {0x01, 0x02}, B::PUBLIC_KEY_ALGORITHM_RSA, 1024, {});
              }),
              KL_PC_KEY_ID_NOT_UNIQUE);

    EXPECT_EQ(d->key(r)->getId(), r);
    d->deleteKeyPair(a);
    EXPECT_EQ(d->enumerateKeys("first"), std::vector<std::string>{b});
    EXPECT_EQ(errorCodeOf([&] { d->key(a); }), KL_PC_KEY_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { d->deleteKeyPair(a); }), KL_PC_KEY_NOT_FOUND);
}

TEST_F(DeviceOnTokenTest, CertificateImportFindsTheKeyPair) {
    Pkcs11DeviceBase* d = loggedIn();
    const std::string keyId = generate(d, "certs");
    const struct {
        const char* name;
        bool withTokenKey;
        unsigned long given;
        int error;
        unsigned long stored;
    } cases[] = {
        {"unspecified with key", true, 0, 0, 1},
        {"unspecified without key", false, 0, 0, 3},
        {"user without key", false, 1, KL_PC_KEY_NOT_FOUND, 0},
        {"authority", false, 2, 0, 2},
        {"other", true, 3, 0, 3},
    };
    for (const auto& c : cases) {
        auto cert = certificateFor(d, c.withTokenKey ? keyId : "", c.given, c.name);
        std::string handle;
        EXPECT_EQ(errorCodeOf([&] { handle = d->importCertificate(*cert); }), c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(errorCodeOf([&] { d->certificate(cert->handle()); }), KL_PC_CERTIFICATE_NOT_FOUND)
                << c.name;
            continue;
        }
        EXPECT_EQ(handle, cert->handle());
        const auto listed = d->enumerateCertificates(c.stored);
        EXPECT_NE(std::find(listed.begin(), listed.end(), handle), listed.end()) << c.name;
        const auto stored = d->certificate(handle);
        EXPECT_EQ(stored->category(), c.stored) << c.name;
        const std::vector<uint8_t> idBytes = stored->getId();
        const std::string storedId = toHex(idBytes.begin(), idBytes.end());
        if (c.stored == 1) {
            EXPECT_EQ(storedId, keyId);
            EXPECT_EQ(d->key(stored)->getId(), keyId);
        } else {
            EXPECT_EQ(storedId.size(), 59u) << c.name;  // a fresh random id
            EXPECT_NE(storedId, keyId);
        }
        EXPECT_EQ(errorCodeOf([&] { d->importCertificate(*cert); }), KL_PC_CERTIFICATE_EXISTS) << c.name;
    }
    EXPECT_EQ(d->enumerateCertificates(1).size(), 1u);
    EXPECT_EQ(d->enumerateCertificates(3).size(), 2u);
    for (const auto& object : soft().objects(slot)) {
        if (object.attributes.count(CKA_CERTIFICATE_TYPE)) {
            EXPECT_EQ(object.attributes.at(CKA_LABEL), softtoken::testing::bytesOf("Kalvern Plugin"));
        }
    }
}

TEST_F(DeviceOnTokenTest, CertificateLookupAndDeletion) {
    Pkcs11DeviceBase* d = loggedIn();
    auto cert = certificateFor(d, "", 2, "authority");
    const std::string handle = d->importCertificate(*cert);
    EXPECT_EQ(d->enumerateCertificates(2), std::vector<std::string>{handle});
    EXPECT_EQ(d->certificate(handle)->handle(), handle);

    d->deleteCertificate(handle);
    EXPECT_TRUE(d->enumerateCertificates(2).empty());
    for (const auto& call : std::vector<std::function<void()>>{[&] { d->certificate(handle); },
                                                               [&] { d->deleteCertificate(handle); }}) {
        try {
            call();
            ADD_FAILURE() << "found";
        } catch (const CertificateNotFoundException& error) {
            const std::string* tagged = boost::get_error_info<tag_cert_handle>(error);
            ASSERT_NE(tagged, nullptr);
            EXPECT_EQ(*tagged, handle);
        }
    }
    EXPECT_EQ(errorCodeOf([&] { d->certificate("01:02"); }), KL_PC_BAD_PARAMS);
    EXPECT_EQ(errorCodeOf([&] { d->key(boost::shared_ptr<CertificateBase>(certificateFor(d, "", 0, "x"))); }),
              KL_PC_KEY_NOT_FOUND);
}

TEST_F(DeviceOnTokenTest, TokenServices) {
    using B = Pkcs11DeviceBase;
    Pkcs11DeviceBase* d = loggedIn();
    EXPECT_EQ(d->getRandom(16).size(), 16u);

    const std::string data = "message digest";
    for (const auto& [type, size] : {std::pair<B::HashType, size_t>{B::HASH_TYPE_GOST3411_94, 32},
                                     {B::HASH_TYPE_GOST3411_12_256, 32},
                                     {B::HASH_TYPE_GOST3411_12_512, 64}}) {
        const auto hardware = d->digest(data.data(), data.size(), type, true);
        EXPECT_EQ(hardware.size(), size) << type;
        EXPECT_EQ(d->digest(data.data(), data.size(), type, false), hardware) << type;
    }
    EXPECT_NE(errorCodeOf([&] { d->digest(data.data(), data.size(), B::HASH_TYPE_SHA1, true); }), 0);

    EXPECT_TRUE(d->journal().empty());
    soft().setJournal(slot, {1, 2, 3, 4, 5});
    EXPECT_EQ(d->journal(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(DeviceOnTokenTest, FormatWithFactoryPins) {
    Pkcs11DeviceBase* d = loggedIn();
    generate(d, "gone");
    // The SO PIN authorises the formatting; empty PINs stand for the factory ones.
    EXPECT_EQ(errorCodeOf([&] { d->format("", "", "Fresh"); }), KL_PC_PIN_INCORRECT);
    soft().setTokenField(slot, "sopin", "30927146");
    d->format("", "", "Fresh");
    const auto token = soft().token(slot);
    EXPECT_EQ(token.at("userpin"), "90418263");
    EXPECT_EQ(token.at("label"), "Fresh");

    d->format(soft().token(slot).at("sopin"), "33334444", "");
    EXPECT_EQ(soft().token(slot).at("userpin"), "33334444");
    d->login("33334444");
    EXPECT_TRUE(d->enumerateKeys("gone").empty());
}

// A formatting the device failed (once its sessions were closed, or before)
// changed no PIN: the device logs in again with the PIN it remembers at its
// next use, and finds the token's keys.
TEST_F(DeviceOnTokenTest, AFailedFormattingLogsInAgainAtTheNextUse) {
    Pkcs11DeviceBase* d = loggedIn();
    const std::string id = generate(d, "kept");
    for (const char* failing : {"C_CloseAllSessions", "EX_Format"}) {
        SCOPED_TRACE(failing);
        soft().addFault(failing, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(errorCodeOf([&] { d->format(kSoPin, "33334444", ""); }), KL_PC_DEVICE_ERROR);
        d = device(true);
        EXPECT_TRUE(d->isLoggedIn());
        EXPECT_EQ(d->enumerateKeys("kept"), std::vector<std::string>{id});
    }
    EXPECT_EQ(soft().token(slot).at("userpin"), kUserPin);
}

// Formatting ends every login and replaces the PINs: the device answers as the
// token is, logged out without a PIN, and the cache forgets the token's old
// PIN, whoever saved it. The new PIN logs in.
TEST_F(DeviceOnTokenTest, FormatLeavesTheDeviceAsTheTokenIs) {
    for (const bool savedHere : {true, false}) {
        SCOPED_TRACE(savedHere ? "PIN cached by this device" : "PIN cached by another process");
        Pkcs11DeviceBase* d = device();
        if (!d->isLoggedIn()) d->login(soft().token(slot).at("userpin"));
        const std::string serial = d->serialNumber();
        if (savedHere)
            d->savePin();
        else
            cache->save(serial, soft().token(slot).at("userpin"));
        d->format(kSoPin, "33334444", "");
        EXPECT_FALSE(d->isLoggedIn());
        EXPECT_EQ(d->getPin(), "");
        EXPECT_FALSE(cache->load(serial));
        d = device(false);
        EXPECT_FALSE(d->pins().isPinCached);
        d->login("33334444");
        EXPECT_TRUE(d->isLoggedIn());
        EXPECT_EQ(soft().token(slot).at("userleft"), "10");
        d->logout();
    }
}

// What the cache holds is the latest word on a cached token's PIN, whatever
// process changed it (here the test, through the cache file and the token's
// controls): a PIN saved in place of the device's own is the one the next
// login uses, no retry spent; a removed entry leaves the device not cached,
// so that the wish to be logged out logs the token out.
TEST_F(DeviceOnTokenTest, ACachedDeviceFollowsTheCache) {
    Pkcs11DeviceBase* d = loggedIn();
    d->savePin();
    crypto->enumerateDevices();  // logged in from the cache, no wish
    const std::string serial = device()->serialNumber();
    ASSERT_TRUE(device()->pins().isPinCached);

    // Another process changed the PIN and the cache's entry; the token then
    // dropped every login.
    soft().setTokenField(slot, "userpin", "11223344");
    cache->save(serial, "11223344");
    soft().dropLogins(slot);
    EXPECT_EQ(errorCodeOf([&] { device()->isLoggedIn(); }), KL_PC_SESSION_INVALID);
    d = device(false);
    EXPECT_TRUE(d->isLoggedIn());
    EXPECT_EQ(d->getPin(), "11223344");
    EXPECT_EQ(soft().token(slot).at("userleft"), "10");
    EXPECT_EQ(cache->load(serial).value_or(""), "11223344");

    // Another process removed it.
    ASSERT_TRUE(cache->remove(serial));
    d = device(false);
    EXPECT_FALSE(d->isLoggedIn());
    EXPECT_FALSE(d->pins().isPinCached);
    EXPECT_FALSE(d->removePin());
}

// A PIN change reaches the cache's entry for the token whoever saved it, so
// that the next device made from the cache logs in with the new PIN; a token
// without an entry gets none.
TEST_F(DeviceOnTokenTest, ChangePinReplacesTheCachedPinSavedElsewhere) {
    Pkcs11DeviceBase* d = loggedIn();
    const std::string serial = d->serialNumber();
    d->changePin(kUserPin, "55556666");
    EXPECT_FALSE(cache->load(serial));
    EXPECT_FALSE(d->pins().isPinCached);

    cache->save(serial, "55556666");  // saved by another process
    d->changePin("55556666", "77778888");
    EXPECT_EQ(cache->load(serial).value_or(""), "77778888");
    EXPECT_TRUE(d->pins().isPinCached);
    soft().dropLogins(slot);
    crypto->enumerateDevices();
    EXPECT_TRUE(device()->isLoggedIn());
    EXPECT_EQ(soft().token(slot).at("userleft"), "10");
}

}  // namespace
