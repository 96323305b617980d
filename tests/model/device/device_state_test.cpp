// Device object against a mock token library: identity, login state that
// follows the caller's wish and the PIN cache, PIN management and device
// information.
#include "DeviceTestSupport.h"
#include "mock_libp11.h"

#include <functional>
#include <system_error>

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ERR_clear_error(); }

    std::unique_ptr<Pkcs11Device> make(boost::optional<std::string> pin = boost::none) {
        return std::make_unique<Pkcs11Device>(&registry, record.get(), pin);
    }

    // A device logged in with PIN "1111" (not cached).
    std::unique_ptr<Pkcs11Device> loggedIn() {
        auto device = make();
        device->login("1111");
        return device;
    }

    NiceMock<MockLibp11> lib;
    NiceMock<MockPinCache> cache;
    TestRegistry registry{&lib, &cache};
    SlotRecord record;
};

TEST_F(DeviceTest, IdentityComesFromTheSlotAndTokenRecords) {
    const struct {
        const char* model;
        Pkcs11DeviceBase::DeviceType type;
    } cases[] = {
        {"Kalvern Lum", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_LUM},
        {"Kalvern Lum SC", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_LUM_SC},
        {"Kalvern Tix", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_TIX},
        {"Kalvern Dravel 2", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_DRAVEL_2},
        {"kalvern lum", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
        {"Kalvern Lum ", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
        {"", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        record.model = c.model;
        auto device = make();
        EXPECT_EQ(device->type(), c.type) << c.model;
        EXPECT_EQ(device->model(), c.model);
    }
    auto device = make();
    EXPECT_EQ(device->label(), "Token label");
    EXPECT_EQ(device->reader(), "Kalvern Lum Reader 0");
    EXPECT_EQ(device->serialNumber(), "0000000000000001");
    EXPECT_EQ(device->slot(), &record.slot);

    record.token.label = nullptr;
    record.token.model = nullptr;
    EXPECT_EQ(device->label(), "");
    EXPECT_EQ(device->type(), Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN);
}

TEST_F(DeviceTest, TokenWithoutSerialNumberGetsNoDevice) {
    record.serial = "";
    try {
        make();
        FAIL() << "constructed";
    } catch (const Exception&) {
        FAIL() << "a coded error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Wrong device serial number");
    }
}

TEST_F(DeviceTest, CachedPinLogsInAndKeepsTheLogin) {
    EXPECT_CALL(cache, load("0000000000000001")).WillRepeatedly(Return(std::string("2222")));
    EXPECT_CALL(lib, login(&record.slot, 0, StrEq("2222"))).WillOnce(Return(0));
    EXPECT_CALL(lib, logout(_)).Times(0);
    auto device = make(std::string("carried over"));
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(device->pins().isPinCached);
    EXPECT_EQ(device->getPin(), "2222");
    device->logout();
    device->updateState(false);
    device->login("3333");
    EXPECT_EQ(device->getPin(), "2222");
    device.reset();  // no logout while cached
}

// A cached PIN the token refuses, as incorrect or as locked, leaves the cache
// (only while the cache still holds it) and the device starts logged out, so
// that the token can be logged in to or unblocked; any other failure of the
// login fails the construction and leaves the cache alone.
TEST_F(DeviceTest, CachedPinRefusedAtConstruction) {
    const struct {
        int reason;
        int constructionError;
    } cases[] = {{kPinIncorrect, 0}, {kPinLocked, 0}, {kDeviceError, KL_PC_DEVICE_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_CALL(cache, load(_)).WillOnce(Return(std::string("2222")));
        EXPECT_CALL(lib, login(_, 0, StrEq("2222"))).WillOnce(failsWith(c.reason));
        EXPECT_CALL(cache, removeIfHolds("0000000000000001", "2222")).Times(c.constructionError ? 0 : 1);
        EXPECT_CALL(cache, remove(_)).Times(0);
        std::unique_ptr<Pkcs11Device> device;
        EXPECT_EQ(errorCodeOf([&] { device = make(std::string("carried over")); }), c.constructionError);
        if (device) {
            EXPECT_FALSE(device->isLoggedIn());
            EXPECT_EQ(device->getPin(), "");
            EXPECT_FALSE(device->pins().isPinCached);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
}

// A cache that cannot be read keeps no token from its device: it is made as
// with nothing cached.
TEST_F(DeviceTest, UnreadableCacheCountsAsHoldingNothing) {
    const std::function<void()> failures[] = {
        [] { BOOST_THROW_EXCEPTION(CantLockPinCacheException()); },
        [] { BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()); },
        [] { throw std::system_error(EIO, std::generic_category(), "read PIN cache"); },
    };
    for (const auto& failure : failures) {
        EXPECT_CALL(cache, load(_)).WillOnce([&](auto&&...) -> boost::optional<std::string> {
            failure();
            return boost::none;
        });
        EXPECT_CALL(lib, login(_, _, _)).Times(0);
        auto device = make(std::string("4444"));
        EXPECT_EQ(device->getPin(), "4444");
        EXPECT_FALSE(device->pins().isPinCached);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
    }
}

TEST_F(DeviceTest, CarriedOverPinIsRememberedWithoutLogin) {
    EXPECT_CALL(lib, login(_, _, _)).Times(0);
    auto device = make(std::string("4444"));
    EXPECT_EQ(device->getPin(), "4444");
    EXPECT_FALSE(device->isLoggedIn());
}

TEST_F(DeviceTest, LoginAndLogoutFollowTheToken) {
    auto device = make();
    EXPECT_CALL(lib, login(_, _, _)).Times(AnyNumber());
    EXPECT_CALL(lib, login(_, 0, StrEq("9999"))).WillOnce(failsWith(kPinIncorrect));
    EXPECT_EQ(errorCodeOf([&] { device->login("9999"); }), KL_PC_PIN_INCORRECT);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "");

    device->login("1111");
    EXPECT_EQ(device->getPin(), "1111");
    EXPECT_CALL(lib, logout(_)).WillOnce(failsWith(kDeviceError)).WillOnce(Return(0));
    EXPECT_EQ(errorCodeOf([&] { device->logout(); }), KL_PC_DEVICE_ERROR);
    EXPECT_TRUE(device->isLoggedIn());  // a failed logout keeps the login
    device->logout();
    EXPECT_FALSE(device->isLoggedIn());
}

TEST_F(DeviceTest, DestructorLogsOutAndDropsAFailure) {
    auto device = loggedIn();
    EXPECT_CALL(lib, logout(&record.slot)).WillOnce(failsWith(kDeviceError));
    device.reset();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceTest, LostSessionDropsTheLogin) {
    auto device = loggedIn();
    EXPECT_CALL(lib, check_session(&record.slot)).WillOnce(failsWith(0xB3));
    EXPECT_EQ(errorCodeOf([&] { device->isLoggedIn(); }), KL_PC_SESSION_INVALID);
    EXPECT_FALSE(device->isLoggedIn());  // without another session check
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceTest, UpdateStateFollowsTheWish) {
    const struct {
        bool loggedIn;
        std::string pin;
        bool wanted;
        int logins;
        int logouts;
    } cases[] = {
        {false, "", true, 0, 0},      // nothing to log in with
        {false, "1111", true, 1, 0},  // remembered PIN
        {false, "1111", false, 0, 0}, {true, "1111", true, 0, 0}, {true, "1111", false, 0, 1},
    };
    for (const auto& c : cases) {
        auto device = make();
        if (c.loggedIn) device->login(c.pin);
        device->setPin(c.pin);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        EXPECT_CALL(lib, login(_, 0, StrEq(c.pin))).Times(c.logins);
        EXPECT_CALL(lib, logout(_)).Times(c.logouts);
        device->updateState(c.wanted);
        EXPECT_EQ(device->isLoggedIn(), c.wanted && !c.pin.empty()) << c.loggedIn << c.wanted;
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
}

// A remembered PIN the token refuses is reported (an incorrect one as changed
// elsewhere) and never tried again: the device forgets it, and the cache
// drops it if it holds it. Other failures keep the PIN.
TEST_F(DeviceTest, UpdateStateForgetsARefusedPin) {
    const struct {
        int reason;
        int error;
        const char* pinAfter;
    } cases[] = {
        {kPinIncorrect, KL_PC_PIN_CHANGED, ""},
        {kPinLocked, KL_PC_PIN_LOCKED, ""},
        {kDeviceError, KL_PC_DEVICE_ERROR, "1111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto device = make(std::string("1111"));
        EXPECT_CALL(lib, login(_, 0, StrEq("1111"))).WillOnce(failsWith(c.reason));
        EXPECT_CALL(cache, removeIfHolds("0000000000000001", "1111")).Times(*c.pinAfter ? 0 : 1);
        EXPECT_EQ(errorCodeOf([&] { device->updateState(true); }), c.error);
        EXPECT_EQ(device->getPin(), c.pinAfter);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
        EXPECT_CALL(lib, login(_, _, _)).Times(*c.pinAfter ? 1 : 0);
        device->updateState(true);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
}

// The cache's entry for the token gets the new PIN whether this device or
// another process saved it; without an entry the cache gets none.
TEST_F(DeviceTest, ChangePinRemembersTheNewPinAndReplacesTheCachedOne) {
    for (const bool entry : {true, false}) {
        SCOPED_TRACE(entry ? "the cache holds an entry" : "the cache holds none");
        auto device = make();
        EXPECT_CALL(lib, login(_, 0, StrEq("1111"))).WillOnce(Return(0));
        EXPECT_CALL(lib, change_pin(_, StrEq("1111"), StrEq("5555"))).WillOnce(Return(0));
        EXPECT_CALL(cache, replaceIfPresent("0000000000000001", "5555")).WillOnce(Return(entry));
        EXPECT_CALL(cache, save(_, _)).Times(0);
        device->changePin("1111", "5555");
        EXPECT_EQ(device->getPin(), "5555");
        EXPECT_TRUE(device->isLoggedIn());
        EXPECT_EQ(device->pins().isPinCached, entry);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
    }
}

TEST_F(DeviceTest, ChangePinWithAWrongOldPinLeavesTheDeviceLoggedOut) {
    auto device = loggedIn();
    EXPECT_CALL(lib, login(_, _, _)).Times(AnyNumber());
    EXPECT_CALL(lib, login(_, 0, StrEq("0000"))).WillOnce(failsWith(kPinIncorrect));
    EXPECT_CALL(lib, change_pin(_, _, _)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { device->changePin("0000", "5555"); }), KL_PC_PIN_INCORRECT);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "1111");

    EXPECT_CALL(lib, change_pin(_, _, _)).WillOnce(failsWith(kPinLengthInvalid));
    EXPECT_EQ(errorCodeOf([&] { device->changePin("1111", "5"); }), KL_PC_PIN_LENGTH_INVALID);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "1111");
}

TEST_F(DeviceTest, KeypadPinChangeOnlyOnTheKeypadModel) {
    auto device = make();
    EXPECT_CALL(lib, change_pin2(_)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { device->changePin(); }), KL_PC_UNSUPPORTED_BY_TOKEN);

    record.model = "Kalvern Dravel 2";
    auto keypad = make();
    ::testing::Mock::VerifyAndClearExpectations(&lib);
    EXPECT_CALL(lib, change_pin2(&record.slot)).WillOnce(Return(0));
    keypad->changePin();
    EXPECT_FALSE(keypad->pins().isPinCached);
}

TEST_F(DeviceTest, SecurityOfficerOperationsAlwaysLogOut) {
    auto device = make();
    const auto initPin = [&] { device->initPin("8765", "1234"); };
    const auto unblock = [&] { device->unblockUserPin("8765"); };
    const struct {
        const char* name;
        std::function<void()> run;
        std::function<void(decltype(lib)&, int)> expectOperation;
    } operations[] = {
        {"initPin", initPin,
         [&](auto& l, int reason) {
             auto& call = EXPECT_CALL(l, init_pin(&record.token, StrEq("1234")));
             reason ? call.WillOnce(failsWith(reason)) : call.WillOnce(Return(0));
         }},
        {"unblockUserPin", unblock,
         [&](auto& l, int reason) {
             auto& call = EXPECT_CALL(l, unblock_user_pin(&record.slot));
             reason ? call.WillOnce(failsWith(reason)) : call.WillOnce(Return(0));
         }},
    };
    const struct {
        int operationFails;
        int logoutFails;
        int expected;
    } outcomes[] = {
        {0, 0, 0},
        {kPinLengthInvalid, 0, KL_PC_PIN_LENGTH_INVALID},
        {0, kDeviceError, KL_PC_DEVICE_ERROR},
        {kPinLengthInvalid, kDeviceError, KL_PC_PIN_LENGTH_INVALID},
    };
    for (const auto& op : operations) {
        for (const auto& o : outcomes) {
            EXPECT_CALL(lib, login(&record.slot, 1, StrEq("8765"))).WillOnce(Return(0));
            op.expectOperation(lib, o.operationFails);
            auto& logout = EXPECT_CALL(lib, logout(&record.slot));
            o.logoutFails ? logout.WillOnce(failsWith(o.logoutFails)) : logout.WillOnce(Return(0));
            EXPECT_EQ(errorCodeOf(op.run), o.expected) << op.name << " " << o.operationFails << o.logoutFails;
            EXPECT_EQ(ERR_peek_error(), 0u);
            ::testing::Mock::VerifyAndClearExpectations(&lib);
        }
        // A refused SO PIN stops before the operation.
        EXPECT_CALL(lib, login(_, 1, _)).WillOnce(failsWith(kPinIncorrect));
        EXPECT_CALL(lib, init_pin(_, _)).Times(0);
        EXPECT_CALL(lib, unblock_user_pin(_)).Times(0);
        EXPECT_CALL(lib, logout(_)).Times(0);
        EXPECT_EQ(errorCodeOf(op.run), KL_PC_PIN_INCORRECT);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
}

TEST_F(DeviceTest, SaveAndRemovePinSetTheCachedFlag) {
    auto device = loggedIn();
    EXPECT_CALL(cache, save(_, _)).WillOnce([](auto&&...) {
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
    });
    EXPECT_EQ(errorCodeOf([&] { device->savePin(); }), KL_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_FALSE(device->pins().isPinCached);

    EXPECT_CALL(cache, save("0000000000000001", "1111"));
    device->savePin();
    EXPECT_TRUE(device->pins().isPinCached);

    EXPECT_CALL(cache, remove("0000000000000001")).WillOnce(Return(true));
    EXPECT_TRUE(device->removePin());
    EXPECT_FALSE(device->pins().isPinCached);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(device->getPin(), "1111");

    // An entry another process removed first: nothing to remove, and the
    // device is no longer cached either.
    EXPECT_CALL(cache, save("0000000000000001", "1111"));
    device->savePin();
    ASSERT_TRUE(device->pins().isPinCached);
    EXPECT_CALL(cache, remove("0000000000000001")).WillOnce(Return(false));
    EXPECT_FALSE(device->removePin());
    EXPECT_FALSE(device->pins().isPinCached);
}

TEST_F(DeviceTest, FormatsFollowTypeAndReader) {
    const struct {
        const char* model;
        const char* reader;
        unsigned long formats;
    } cases[] = {
        {"Kalvern Lum", "Kalvern Lum Reader 0", 0x1},
        {"Kalvern Dravel 2", "Kalvern Lum Reader 0", 0xF},
        {"Kalvern Lum", "Breskolt Tarnowick reader 1", 0x11},
        {"Kalvern Dravel 2", "BRESKOLT TARNOWICK", 0x1F},
        {"Kalvern Lum", "Breskolt Tarnowic", 0x1},
        {"Kalvern Lum", "A Breskolt Tarnowick", 0x1},
    };
    for (const auto& c : cases) {
        record.model = c.model;
        record.reader = c.reader;
        EXPECT_EQ(make()->formats(), c.formats) << c.model << " / " << c.reader;
    }
}

TEST_F(DeviceTest, DeviceInformationFromTheTokenInformation) {
    const struct {
        PKCS11_token_info_st info;  // type, flags, retries, hw major, microcode
        const char* model;
        unsigned long speed;
        Pkcs11DeviceBase::Features features;
        Pkcs11DeviceBase::Pins pins;
    } cases[] = {
        {{1, 0x3, 10, 1, 0},
         "Kalvern Lum",
         3,
         {false, false, false, false, false, false, false, false, 0},
         {false, true, true, true, true, 10}},
        {{4, 0x4 | 0x8, 3, 54, 30},
         "Kalvern Dravel 2",
         1,
         {false, true, true, false, false, false, true, true, 0},
         {false, false, false, false, false, 3}},
        {{4, 0x80, 0, 2, 24},
         "Kalvern Lum",
         2,
         {false, false, false, false, true, false, false, false, 0},
         {false, true, true, false, false, 0}},
        {{2, 0x80 | 0x100 | 0x400, 5, 2, 23},
         "Kalvern Tix",
         4,
         {true, false, false, true, true, false, false, false, 0},
         {false, true, true, false, false, 5}},
        {{2, 0x80, 5, 2, 25},
         "Kalvern Tix",
         5,
         {false, false, false, false, true, false, false, true, 0},
         {false, true, true, false, false, 5}},
        {{105, 0, 1, 2, 0},
         "Kalvern Lum",
         3,
         {false, false, false, false, false, false, false, false, 0},
         {false, true, true, false, false, 1}},
        {{9, 0, 1, 2, 0},
         "Kalvern Lum",
         3,
         {false, false, false, false, false, false, false, false, 0},
         {false, true, true, false, false, 1}},
        {{7, 0, 1, 2, 0},
         "Kalvern Lum",
         0,
         {false, false, false, false, false, false, false, false, 0},
         {false, true, true, false, false, 1}},
    };
    for (const auto& c : cases) {
        record.model = c.model;
        auto device = make();
        ON_CALL(lib, get_token_info(&record.slot, _)).WillByDefault([&](auto, PKCS11_token_info_st* info) {
            *info = c.info;
            return 0;
        });
        const auto f = device->features();
        const auto p = device->pins();
        const std::string at =
            "token type " + std::to_string(c.info.type) + " flags " + std::to_string(c.info.flags);
        EXPECT_EQ(device->speed(), c.speed) << at;
        EXPECT_EQ(std::vector<bool>({f.journal, f.pin2, f.visualization, f.sm, f.flashDrive, f.rtc,
                                     f.confirmation, f.externalAuth}),
                  std::vector<bool>({c.features.journal, c.features.pin2, c.features.visualization,
                                     c.features.sm, c.features.flashDrive, c.features.rtc,
                                     c.features.confirmation, c.features.externalAuth}))
            << at;
        EXPECT_EQ(f.bio, 0u);
        EXPECT_EQ(std::vector<bool>({p.isPinCached, p.isPinDefault, p.isAdminPinDefault,
                                     p.canUserChangeUserPin, p.canAdminChangeUserPin}),
                  std::vector<bool>({c.pins.isPinCached, c.pins.isPinDefault, c.pins.isAdminPinDefault,
                                     c.pins.canUserChangeUserPin, c.pins.canAdminChangeUserPin}))
            << at;
        EXPECT_EQ(p.retriesLeft, c.pins.retriesLeft) << at;
    }
}

TEST_F(DeviceTest, DeviceInformationFailuresAreRaised) {
    auto device = make();
    ON_CALL(lib, get_token_info(_, _)).WillByDefault(failsWith(kDeviceError));
    ON_CALL(lib, get_token_supported_mechanisms(_, _)).WillByDefault(failsWith(kDeviceError));
    EXPECT_EQ(errorCodeOf([&] { device->speed(); }), KL_PC_DEVICE_ERROR);
    EXPECT_EQ(errorCodeOf([&] { device->features(); }), KL_PC_DEVICE_ERROR);
    EXPECT_EQ(errorCodeOf([&] { device->pins(); }), KL_PC_DEVICE_ERROR);
    EXPECT_EQ(errorCodeOf([&] { device->mechanisms(); }), KL_PC_DEVICE_ERROR);
}

TEST_F(DeviceTest, MechanismsAddWhatOpensslDoesInSoftware) {
    auto device = make();
    EXPECT_CALL(lib, get_token_supported_mechanisms(&record.slot, _))
        .WillOnce([](auto, PKCS11_token_supported_mechanisms_st* m) {
            // The library only adds bits: the record must start cleared.
            EXPECT_EQ(m->ciphers | m->ciphers_hw | m->hashes | m->hashes_hw | m->key_algs | m->key_algs_hw,
                      0u);
            *m = {0x20, 0x20, 0x7, 0x6, 0x1 | 0x8 | 0x400, 0x1};
            return 0;
        });
    const auto m = device->mechanisms();
    EXPECT_EQ(m.ciphers, 0x3Fu);
    EXPECT_EQ(m.ciphersInHardware, 0x20u);
    EXPECT_EQ(m.hashes, 0x7Fu);
    EXPECT_EQ(m.hashesInHardware, 0x6u);
    EXPECT_EQ(m.keyAlgorithms, 0x409u);
    EXPECT_EQ(m.keyAlgorithmsInHardware, 0x1u);
}

TEST(DeviceTables, MechanismOrdersListedToPages) {
    using B = Pkcs11DeviceBase;
    EXPECT_EQ(std::vector<int>(B::hashArray.begin(), B::hashArray.end()),
              std::vector<int>({1, 2, 4, 8, 16, 32, 64}));
    EXPECT_EQ(std::vector<int>(B::cipherArray.begin(), B::cipherArray.end()),
              std::vector<int>({1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(std::vector<int>(B::publicKeyArray.begin(), B::publicKeyArray.end()),
              std::vector<int>({1, 2, 4, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000}));
}

}  // namespace
