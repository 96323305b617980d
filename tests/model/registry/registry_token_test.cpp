// The token registry on the software token through the real token library:
// readers, insertions and removals, PINs carried over, engine session.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <softtoken_fixture.h>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "../objects/object_test_support.h"

using softtoken::testing::SoftTokenTest;
using softtoken::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class RegistryTokenTest : public SoftTokenTest {
protected:
    RegistryTokenTest() {
        const std::string link = modules.file(Crypto::moduleName);
        if (symlink(modulePath().c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link the module into " + modules.path());
    }

    void make() { crypto.reset(new Crypto(Libp11Wrapper::instance(), &cache, modules.path())); }

    int deviceErrorOf(unsigned long id) {
        return objtest::errorCodeOf([&] { crypto->device(id, false, Pkcs11DeviceBase::CACHE_FOLLOWED); });
    }

    TempFolder modules{"registry-modules"};
    EmptyPinCache cache;
    std::unique_ptr<Crypto> crypto;
};

TEST_F(RegistryTokenTest, FindsTheTokenOfEachReader) {
    soft().addReader("Second Reader");
    soft().insertToken(1, {{"serial", "00000000000000B2"}, {"model", "Kalvern Tix"}});
    soft().addReader("Empty Reader");
    make();
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0, 1));
    Pkcs11DeviceBase* device = crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_EQ(device->serialNumber(), "00000000000000B2");
    EXPECT_EQ(device->reader(), "Second Reader");
    EXPECT_EQ(device->type(), Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_TIX);
    EXPECT_EQ(crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->model(), "Kalvern Lum");
    EXPECT_EQ(deviceErrorOf(2), 3);
}

TEST_F(RegistryTokenTest, UpdatesFollowInsertionsAndRemovals) {
    soft().addReader("Second Reader");
    make();
    auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(0));
    EXPECT_THAT(result.at("disconnected"), IsEmpty());

    soft().insertToken(1);
    soft().removeToken(0);
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(0));
    EXPECT_EQ(deviceErrorOf(0), 3);

    // Another token in the same reader between two looks: one new device.
    const std::string before = crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->serialNumber();
    soft().removeToken(1);
    soft().insertToken(1, {{"serial", "00000000000000C3"}});
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1));
    EXPECT_THAT(result.at("disconnected"), IsEmpty());
    EXPECT_NE(before, "00000000000000C3");
    EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->serialNumber(), "00000000000000C3");

    // A reader added after the first look: every slot is read again.
    soft().addReader("Third Reader");
    soft().insertToken(2, {{"serial", "00000000000000D4"}});
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1, 2));
    EXPECT_EQ(crypto->device(2, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->serialNumber(), "00000000000000D4");
}

TEST_F(RegistryTokenTest, APinHeldInMemoryLogsTheNewDeviceInOnRequest) {
    make();
    crypto->enumerateDevices();
    crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->login("12345678");

    crypto->enumerateDevices();
    Pkcs11DeviceBase* device = crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "12345678");
    EXPECT_TRUE(crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->isLoggedIn());
    EXPECT_TRUE(crypto->useDevice(device));
    crypto->useHardwareHash(true);
    crypto->useHardwareHash(false);
}

// The module hands a slot change over once: a look that fails after it took
// the change (the change of a slot in the table, or a reader added, which
// lists every slot again) raises, and the change reaches the caller at the
// next look that succeeds, once.
TEST_F(RegistryTokenTest, AChangeReachesTheFirstLookThatSucceeds) {
    make();
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0));
    const auto addReader = [&] { soft().insertToken(soft().addReader("Another Reader")); };
    const auto swapToken = [&] {
        soft().removeToken(1);
        soft().insertToken(1);
    };
    struct Case {
        const char* failing;
        std::function<void()> change;
        std::vector<unsigned long> connected;
    };
    const Case cases[] = {
        {"C_GetSlotList", addReader, {0, 1}},  // the full listing
        {"C_GetSlotInfo", swapToken, {1}},     // the reading of the changed slot
        {"C_GetTokenInfo", addReader, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        c.change();
        soft().addFault(c.failing, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(objtest::errorCodeOf([&] { crypto->updateDevices(); }), KL_PC_DEVICE_ERROR);
        auto result = crypto->updateDevices();
        EXPECT_EQ(result.at("connected"), c.connected);
        EXPECT_THAT(result.at("disconnected"), IsEmpty());
        result = crypto->updateDevices();
        EXPECT_THAT(result.at("connected"), IsEmpty());
        EXPECT_THAT(result.at("disconnected"), IsEmpty());
    }
}

// A look that fails owes the caller the changes since the last look that
// reached it: a full listing between (the page's own) takes none of them
// away, and neither does a second failed look, so a token taken out in the
// failed look's time is reported as disconnected at the next look that
// succeeds.
TEST_F(RegistryTokenTest, AnOwedLookReportsTheChangesSinceTheLastLookThatReachedTheCaller) {
    make();
    EXPECT_THAT(crypto->updateDevices().at("connected"), ElementsAre(0));
    soft().insertToken(soft().addReader("Another Reader"));
    soft().removeToken(0);
    const auto failedLook = [&] {
        soft().addFault("C_GetSlotList", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(objtest::errorCodeOf([&] { crypto->updateDevices(); }), KL_PC_DEVICE_ERROR);
        EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(1));
    };
    failedLook();
    failedLook();
    const auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(0));
}

// One failed reading of the token loses no device and no PIN: a PIN change the
// token took whose token record could not be read again stops no listing
// (the record is read again where it is needed, and the new PIN is carried
// over), and a listing that fails, at the slot list or at a token's record,
// leaves the devices and their PINs for the next one. No retry is spent.
TEST_F(RegistryTokenTest, OneFailedReadingLosesNoDeviceAndNoPin) {
    soft().addReader("Second Reader");
    soft().insertToken(1, {{"serial", "00000000000000B2"}});
    make();
    crypto->enumerateDevices();
    Pkcs11DeviceBase* device = crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->login("12345678");
    soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, 0, std::nullopt, 1);
    device->changePin("12345678", "24681357");
    EXPECT_EQ(soft().token(0)["userpin"], "24681357");
    EXPECT_EQ(device->enumerateKeys(""), std::vector<std::string>());

    for (const char* failing : {"", "C_GetSlotList", "C_GetTokenInfo"}) {
        SCOPED_TRACE(failing);
        if (*failing) {
            soft().addFault(failing, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
            EXPECT_EQ(objtest::errorCodeOf([&] { crypto->enumerateDevices(); }), KL_PC_DEVICE_ERROR);
            EXPECT_TRUE(crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->isLoggedIn());
        }
        EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0, 1));
        device = crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
        EXPECT_TRUE(device->isLoggedIn());
        EXPECT_EQ(device->getPin(), "24681357");
        EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->serialNumber(),
                  "00000000000000B2");
    }
    EXPECT_EQ(soft().token(0)["userleft"], "10");
}

// A PIN the device took from the cache goes with the cache's entry: a full
// listing hands it to the new device object only through the cache, so a PIN
// dropped there meanwhile (a format or a keypad change in another process)
// is never tried and costs the token no retry.
TEST_F(RegistryTokenTest, APinFromTheCacheIsCarriedOverOnlyWhileTheCacheHoldsIt) {
    TempFolder plugin{"registry-pcache"};
    PinCache pinCache(plugin.path(), "registry-pcache");
    crypto.reset(new Crypto(Libp11Wrapper::instance(), &pinCache, modules.path()));
    crypto->enumerateDevices();
    Pkcs11DeviceBase* device = crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->login("12345678");
    device->savePin();
    const std::string serial = device->serialNumber();

    crypto->enumerateDevices();
    device = crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(device->pins().isPinCached);

    // Another process formats the token: a new PIN, and the entry dropped.
    PinCache(plugin.path(), "registry-pcache").remove(serial);
    soft().setTokenField(0, "userpin", "24681357");
    crypto->enumerateDevices();
    device = crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "");
    EXPECT_EQ(soft().token(0)["userleft"], "10");
    crypto.reset();  // before the cache it uses
}

// GOST R 34.11-2012 (256) of a message, as colon-free hex, through OpenSSL.
std::string gostDigest(const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(message.data(), message.size(), digest, &length,
                    EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr))
        return "failed";
    return softtoken::testing::toHex(softtoken::testing::Bytes(digest, digest + length));
}

size_t tokenDigestCalls(softtoken::testing::SoftToken& token) {
    size_t calls = 0;
    for (const auto& call : token.callLog()) calls += call.function.rfind("C_Digest", 0) == 0;
    return calls;
}

TEST_F(RegistryTokenTest, EngineDigestsRunOnTheChosenDeviceWhenAsked) {
    const std::string message = "012345678901234567890123456789012345678901234567890123456789012";
    const std::string expected = "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500";
    make();
    crypto->enumerateDevices();
    Pkcs11DeviceBase* device = crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->login("12345678");
    ASSERT_TRUE(crypto->useDevice(device));
    soft().enableCallLog();

    crypto->useHardwareHash(true);
    EXPECT_EQ(gostDigest(message), expected);
    EXPECT_GT(tokenDigestCalls(soft()), 0u);

    soft().clearCallLog();
    crypto->useHardwareHash(false);
    EXPECT_EQ(gostDigest(message), expected);
    EXPECT_EQ(tokenDigestCalls(soft()), 0u);

    // A registry made after one that left token hashing on starts like a new
    // process: GOST digests run in software until an operation asks otherwise.
    crypto->useHardwareHash(true);
    crypto.reset();
    make();
    EXPECT_EQ(gostDigest(message), expected);
}

TEST_F(RegistryTokenTest, AFolderWithoutTheModuleFailsAndLeavesTheProcessUsable) {
    TempFolder empty("registry-empty");
    EXPECT_THROW(Crypto(Libp11Wrapper::instance(), &cache, empty.path()), OpensslException);
    make();
    crypto.reset();
    make();
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0));
}

}  // namespace
