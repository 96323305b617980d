// Device lists, device information and PIN management through the core.
#include <gmock/gmock.h>

#include <algorithm>

#include "Hex.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class DeviceOperationsTest : public CoreTest {};

TEST_F(DeviceOperationsTest, SerialNumbersInDecimal) {
    const struct {
        const char* serial;
        const char* shown;
    } cases[] = {
        {"0A1B2C3D", "0169552957"},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615"},  // longer than ten digits: no padding
        {"0000000000000001", "0000000001"},
        {"0x1F", "0000000031"},  // a "0x" prefix is accepted
        {"12G4", "0000000018"},  // reading stops at the first non-digit
        {"XYZ", "0000000000"},   // no leading digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        soft().setTokenField(slot, "serial", c.serial);
        first().enumerateDevices();
        EXPECT_EQ(first().getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot), c.shown);
    }
}

// Calls that need neither the PIN cache nor a login leave the cache alone, so
// that they never wait for its lock; the login state, the PIN information,
// every call that needs a login and the certificate reads, a verification's
// among them (they see the private certificates only under a login), follow
// it.
TEST_F(DeviceOperationsTest, OnlyCallsThatNeedTheCacheUseIt) {
    TesmondCore& core = first();
    login(core);
    core.savePin(slot);
    const struct {
        const char* what;
        std::function<void()> call;
        bool usesCache;
    } calls[] = {
        {"type", [&] { core.getDeviceInfo<B::TOKEN_INFO_DEVICE_TYPE>(slot); }, false},
        {"label", [&] { core.getDeviceInfo<B::TOKEN_INFO_LABEL>(slot); }, false},
        {"model", [&] { core.getDeviceInfo<B::TOKEN_INFO_MODEL>(slot); }, false},
        {"serial", [&] { core.getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot); }, false},
        {"reader", [&] { core.getDeviceInfo<B::TOKEN_INFO_READER>(slot); }, false},
        {"formats", [&] { core.getDeviceInfo<B::TOKEN_INFO_FORMATS>(slot); }, false},
        {"features", [&] { core.getDeviceInfo<B::TOKEN_INFO_FEATURES>(slot); }, false},
        {"speed", [&] { core.getDeviceInfo<B::TOKEN_INFO_SPEED>(slot); }, false},
        {"mechanisms", [&] { core.getDeviceInfo<B::TOKEN_INFO_SUPPORTED_MECHANISMS>(slot); }, false},
        {"retries left", [&] { core.getDeviceInfo<B::TOKEN_INFO_PIN_RETRIES_LEFT>(slot); }, false},
        {"digest", [&] { core.digest(slot, B::HASH_TYPE_GOST3411_12_256, "data", {}); }, false},
        {"certificates", [&] { core.enumerateCertificates(slot, 1); }, true},
        {"verification", [&] { errorCodeOf([&] { core.verify(slot, "", "", {}, {}, {}, {}); }); }, true},
        {"logged in", [&] { core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot); }, true},
        {"PIN information", [&] { core.getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot); }, true},
        {"keys", [&] { core.enumerateKeys(slot, ""); }, true},
    };
    for (const auto& c : calls) {
        counted->calls = 0;
        c.call();
        EXPECT_EQ(counted->calls != 0, c.usesCache) << c.what;
    }
}

TEST_F(DeviceOperationsTest, InformationNeedsNoLogin) {
    soft().setToken(slot, {{"label", "Signing token"}, {"extflags", "0x403"}, {"userleft", "7"}});
    first().enumerateDevices();
    TesmondCore& core = first();
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_DEVICE_TYPE>(slot), B::TOKEN_TYPE_KALVERN_LUM);
    EXPECT_FALSE(core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot));
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_LABEL>(slot), "Signing token");
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_MODEL>(slot), "Kalvern Lum");
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_READER>(slot), "Kalvern Lum Reader 0");
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_FORMATS>(slot), 0x1u);
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_SPEED>(slot), 3u);
    EXPECT_TRUE(core.getDeviceInfo<B::TOKEN_INFO_FEATURES>(slot).journal);
    EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_SUPPORTED_MECHANISMS>(slot).keyAlgorithms & 0xF, 0xFu);
    const B::Pins pins = core.getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot);
    EXPECT_EQ(pins.retriesLeft, 7u);
    EXPECT_FALSE(pins.isPinCached);

    // An id without a device.
    const unsigned long unknown = slot + 5;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { core.getDeviceInfo<B::TOKEN_INFO_LABEL>(unknown); },
             [&] { core.enumerateKeys(unknown, ""); },
             [&] { core.login(unknown, kUserPin); },
             [&] { core.logout(unknown); },
             [&] { core.removePin(unknown); },
         })
        EXPECT_EQ(errorCodeOf(call), KL_PC_DEVICE_NOT_FOUND);
}

TEST_F(DeviceOperationsTest, DeviceListsFollowTheReaders) {
    const CK_SLOT_ID added = soft().addReader("Second Reader");
    soft().insertToken(added, {{"serial", "00000000000000B2"}});
    EXPECT_THAT(first().enumerateDevices(), ElementsAre(slot, added));
    EXPECT_EQ(second().getDeviceInfo<B::TOKEN_INFO_READER>(added), "Second Reader");

    soft().removeToken(added);
    auto changes = second().updateDevices();
    EXPECT_THAT(changes["connected"], IsEmpty());
    EXPECT_THAT(changes["disconnected"], ElementsAre(added));
    EXPECT_EQ(errorCodeOf([&] { first().getDeviceInfo<B::TOKEN_INFO_LABEL>(added); }),
              KL_PC_DEVICE_NOT_FOUND);

    soft().insertToken(added, {{"serial", "00000000000000B3"}});
    changes = first().updateDevices();
    EXPECT_THAT(changes["connected"], ElementsAre(added));
    EXPECT_THAT(changes["disconnected"], IsEmpty());
}

TEST_F(DeviceOperationsTest, PinManagementWithoutLogin) {
    // The device logs in with the old PIN itself.
    first().changePin(slot, kUserPin, "55556666");
    EXPECT_EQ(soft().token(slot).at("userpin"), "55556666");
    EXPECT_EQ(errorCodeOf([&] { first().changePin(slot, kUserPin, "77778888"); }), KL_PC_PIN_INCORRECT);

    second().initPin(slot, kSoPin, "12121212");
    EXPECT_EQ(soft().token(slot).at("userpin"), "12121212");

    soft().setTokenField(slot, "userleft", "0");
    EXPECT_EQ(errorCodeOf([&] { first().login(slot, "12121212"); }), KL_PC_PIN_LOCKED);
    first().unblockUserPin(slot, kSoPin);
    first().login(slot, "12121212");
    EXPECT_TRUE(loggedIn());

    // No keypad on this token.
    EXPECT_EQ(errorCodeOf([&] { first().changePin(slot); }), KL_PC_UNSUPPORTED_BY_TOKEN);
    // The cache takes only a logged-in device's PIN.
    EXPECT_EQ(errorCodeOf([&] { second().savePin(slot); }), KL_PC_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(cache->load(soft().token(slot).at("serial")));
}

// The officer's PIN steps end his login whatever the token answers to their
// login and closing logout (not made, or made and its answer lost), in
// whatever session of the process it lives: the work stands, the device is
// logged out, and the page's next calls work as before the step, logged out
// (the public certificates, parsed and read, a verification, a wrong officer's
// PIN refused) and logged in, with no PIN retry spent.
TEST_F(DeviceOperationsTest, AnOfficerStepWhoseLogoutFailsLeavesNoLoginBehind) {
    TesmondCore& core = first();
    login(core);
    const CertifiedKey made = certifiedKey(core);
    const std::string& keyId = made.keyId;
    const std::string& handle = made.publicCert;
    const std::string message =
        core.sign(slot, handle, {}, "text", "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
    core.logout(slot);
    const struct {
        const char* name;
        std::function<void()> run;
    } steps[] = {
        {"unblockUserPin", [&] { core.unblockUserPin(slot, kSoPin); }},
        {"initPin", [&] { core.initPin(slot, kSoPin, kUserPin); }},
    };
    const auto logoutFails = [&] {
        soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    };
    const struct {
        const char* name;
        std::function<void()> add;
        int code;  // what the step answers
    } faults[] = {
        {"logout not made", logoutFails, 0},
        {"logout made, its answer lost", [&] { soft().addActingFault("C_Logout", CKR_DEVICE_ERROR); }, 0},
        {"login made, its answer lost", [&] { soft().addActingFault("C_Login", CKR_DEVICE_ERROR); },
         KL_PC_DEVICE_ERROR},
        // A session of the process the device lost track of keeps no login alive.
        {"a session opened with its answer lost, logout not made",
         [&] {
             core.enumerateDevices();
             soft().addActingFault("C_OpenSession", CKR_DEVICE_ERROR);
             EXPECT_EQ(errorCodeOf([&] { core.enumerateCertificates(slot, 1); }), KL_PC_DEVICE_ERROR);
             logoutFails();
         },
         0},
        {"a session a device listing failed to close, logout not made",
         [&] {
             soft().addFault("C_CloseAllSessions", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
             core.enumerateDevices();
             logoutFails();
         },
         0},
        {"a session opened with its answer lost, login made, its answer lost",
         [&] {
             core.enumerateDevices();
             soft().addActingFault("C_OpenSession", CKR_DEVICE_ERROR);
             EXPECT_EQ(errorCodeOf([&] { core.enumerateCertificates(slot, 1); }), KL_PC_DEVICE_ERROR);
             soft().addActingFault("C_Login", CKR_DEVICE_ERROR);
         },
         KL_PC_DEVICE_ERROR},
        // The session the token closed without a word is replaced at the next call.
        {"logout failed, the sessions' close made, its answer lost",
         [&] {
             logoutFails();
             soft().addActingFault("C_CloseAllSessions", CKR_DEVICE_ERROR);
         },
         0},
        // The login left is ended before the next call uses the session.
        {"logout and the sessions' close failed",
         [&] {
             logoutFails();
             soft().addFault("C_CloseAllSessions", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
         },
         0},
    };
    for (const auto& step : steps) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(step.name) + ", " + fault.name);
            ASSERT_EQ(core.enumerateCertificates(slot, 1).size(), 1u);
            fault.add();
            EXPECT_EQ(errorCodeOf(step.run), fault.code);
            soft().clearFaults();
            for (int i = 0; i < 3; ++i) EXPECT_EQ(core.enumerateCertificates(slot, 1).size(), 1u);
            EXPECT_EQ(errorCodeOf([&] { core.parseCertificate(slot, handle); }), 0);
            EXPECT_EQ(errorCodeOf([&] { core.getCertificate(slot, handle); }), 0);
            EXPECT_TRUE(core.verify(slot, message, "", {}, {}, {}, {{"verifyCertificate", false}}));
            EXPECT_FALSE(core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot));

            // No officer's login is left to pass a wrong PIN: it is refused
            // with a retry spent, and the right one takes the retry back.
            EXPECT_EQ(errorCodeOf([&] { core.initPin(slot, "00000000", "99999999"); }), KL_PC_PIN_INCORRECT);
            EXPECT_EQ(soft().token(slot).at("soleft"), "9");
            EXPECT_EQ(soft().token(slot).at("userpin"), kUserPin);
            core.unblockUserPin(slot, kSoPin);

            login(core);
            EXPECT_EQ(core.enumerateCertificates(slot, 1).size(), 2u);
            const std::vector<std::string> keys = core.enumerateKeys(slot, "");
            EXPECT_NE(std::find(keys.begin(), keys.end(), keyId), keys.end());
            core.logout(slot);
            EXPECT_EQ(soft().token(slot).at("userleft"), "10");
            EXPECT_EQ(soft().token(slot).at("soleft"), "10");
        }
    }
}

// A device listing whose release of the old device cannot end its login (the
// logout fails, and the close of the process's sessions on the token fails or
// cannot be made for want of the reader's state) still answers the new
// devices. The process may still hold the login in a session no device
// tracks: the new device, logged out, ends it before its first session, so
// that a page sees a private certificate only once the device logs in (by
// itself for the page that still wishes the login, with the PIN it typed).
TEST_F(DeviceOperationsTest, AListingThatCannotCloseTheOldSessionsLeavesNoLoginBehind) {
    TesmondCore& core = first();
    login(core);
    const CertifiedKey made = certifiedKey(core);
    const std::string& publicCert = made.publicCert;
    const std::string& privateCert = made.privateCert;
    const struct {
        const char* name;
        const char* function;
        unsigned skip;  // the listing's own calls that pass
    } releases[] = {
        {"the close of the sessions fails", "C_CloseAllSessions", 0},
        {"the reader's state cannot be read", "C_GetSlotInfo", 1},
    };
    for (const auto& release : releases) {
        for (const bool wished : {true, false}) {
            SCOPED_TRACE(std::string(release.name) + (wished ? ", login wished" : ", page logged out"));
            ASSERT_TRUE(core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot));
            // Without the wish the device still holds the login until its next lookup.
            if (!wished) core.logout(slot);
            soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
            soft().addFault(release.function, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1, release.skip);
            const auto calls = tokenCalls([&] { EXPECT_THAT(core.enumerateDevices(), ElementsAre(slot)); });
            soft().clearFaults();
            const auto failed = [&](const std::string& function) {
                return std::any_of(calls.begin(), calls.end(), [&](const auto& call) {
                    return call.function == function && call.rv == CKR_DEVICE_ERROR;
                });
            };
            ASSERT_TRUE(failed("C_Logout"));
            ASSERT_TRUE(failed(release.function));

            for (TesmondCore* page : {&second(), &first()}) {
                const bool loggedIn = page == &first() && wished;
                EXPECT_EQ(page->getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot), loggedIn);
                const std::vector<std::string> seen = page->enumerateCertificates(slot, 1);
                EXPECT_THAT(seen, Contains(publicCert));
                EXPECT_EQ(std::count(seen.begin(), seen.end(), privateCert), loggedIn ? 1 : 0);
            }
            if (!wished) login(core);
            EXPECT_THAT(core.enumerateCertificates(slot, 1), UnorderedElementsAre(publicCert, privateCert));
            EXPECT_EQ(soft().token(slot).at("userleft"), "10");
        }
    }
}

}  // namespace
}  // namespace coretest
