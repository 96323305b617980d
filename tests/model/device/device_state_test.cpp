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

const std::string kSerial = "0000000000000001";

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
    cache.entries[kSerial] = "2222";
    EXPECT_CALL(lib, login(&record.slot, 0, StrEq("2222"))).WillOnce(Return(0));
    EXPECT_CALL(lib, logout(_)).Times(0);
    auto device = make(std::string("carried over"));
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(device->pins().isPinCached);
    EXPECT_EQ(device->getPin(), "2222");
    device->logout();
    device->updateState(false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->updateState(false, Pkcs11DeviceBase::CACHE_LEFT_ALONE);
    device->login("3333");
    EXPECT_EQ(device->getPin(), "2222");
    device.reset();  // no logout while cached
}

// A cached PIN the token refuses, as incorrect or as locked, leaves the cache
// and the device starts logged out, so that the token can be logged in to or
// unblocked. A device error is not the PIN's fault: the device is made
// logged out and cached, and its next lookup that follows the cache tries
// the PIN again. Any other failure of the login fails the construction and
// leaves the cache alone.
TEST_F(DeviceTest, CachedPinRefusedAtConstruction) {
    const struct {
        int reason;
        int constructionError;
        bool staysCached;
    } cases[] = {
        {kPinIncorrect, 0, false},
        {kPinLocked, 0, false},
        {kDeviceError, 0, true},
        {kTokenNotPresent, KL_PC_DEVICE_NOT_FOUND, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        cache.entries = {{kSerial, "2222"}};
        EXPECT_CALL(lib, login(_, 0, StrEq("2222"))).WillOnce(failsWith(c.reason));
        std::unique_ptr<Pkcs11Device> device;
        EXPECT_EQ(errorCodeOf([&] { device = make(std::string("carried over")); }), c.constructionError);
        EXPECT_EQ(cache.entries.count(kSerial), c.staysCached ? 1u : 0u);
        EXPECT_EQ(ERR_peek_error(), 0u);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        if (!device) continue;
        EXPECT_FALSE(device->isLoggedIn());
        EXPECT_EQ(device->getPin(), c.staysCached ? "2222" : "");
        EXPECT_EQ(device->pins().isPinCached, c.staysCached);
        // Only a lookup that follows the cache logs in.
        EXPECT_CALL(lib, login(_, _, _)).Times(0);
        device->updateState(false, Pkcs11DeviceBase::CACHE_LEFT_ALONE);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        EXPECT_CALL(lib, login(_, 0, StrEq("2222"))).Times(c.staysCached ? 1 : 0);
        device->updateState(false, Pkcs11DeviceBase::CACHE_FOLLOWED);
        EXPECT_EQ(device->isLoggedIn(), c.staysCached);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
}

// A cache that cannot be used now keeps no token from its device: it is made
// as with nothing cached.
TEST_F(DeviceTest, UnusableCacheCountsAsHoldingNothing) {
    const std::function<void()> failures[] = {
        [] { BOOST_THROW_EXCEPTION(CantLockPinCacheException()); },
        [] { throw std::system_error(EIO, std::generic_category(), "lock PIN cache"); },
    };
    cache.entries[kSerial] = "2222";
    for (const auto& failure : failures) {
        EXPECT_CALL(cache, update(_, _)).WillOnce([&](auto&&...) -> bool {
            failure();
            return false;
        });
        EXPECT_CALL(lib, login(_, _, _)).Times(0);
        auto device = make(std::string("4444"));
        EXPECT_EQ(device->getPin(), "4444");
        EXPECT_FALSE(device->pins().isPinCached);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
    }
    // A file that cannot be read.
    cache.readable = false;
    auto device = make(std::string("4444"));
    EXPECT_EQ(device->getPin(), "4444");
    EXPECT_FALSE(device->pins().isPinCached);
}

// An entry whose PIN no login takes (empty, as earlier builds could save, or
// with a NUL) is no entry: it is never tried, and a save replaces it.
TEST_F(DeviceTest, ACachedPinNoLoginTakesIsNoEntry) {
    for (const std::string& pin : {std::string(), std::string("12\0"
                                                              "34",
                                                              5)}) {
        SCOPED_TRACE(pin.size());
        cache.entries[kSerial] = pin;
        EXPECT_CALL(lib, login(_, _, _)).Times(0);
        auto device = make();
        EXPECT_FALSE(device->pins().isPinCached);
        device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
        EXPECT_FALSE(device->isLoggedIn());
        ::testing::Mock::VerifyAndClearExpectations(&lib);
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

// A lookup that leaves the cache alone never logs in: a login may need the
// cache's PIN.
TEST_F(DeviceTest, UpdateStateFollowsTheWish) {
    using B = Pkcs11DeviceBase;
    const struct {
        bool loggedIn;
        std::string pin;
        bool wanted;
        B::CacheUse cache;
        int logins;
        int logouts;
    } cases[] = {
        {false, "", true, B::CACHE_FOLLOWED, 0, 0},      // nothing to log in with
        {false, "1111", true, B::CACHE_FOLLOWED, 1, 0},  // remembered PIN
        {false, "1111", true, B::CACHE_LEFT_ALONE, 0, 0}, {false, "1111", false, B::CACHE_FOLLOWED, 0, 0},
        {true, "1111", true, B::CACHE_FOLLOWED, 0, 0},    {true, "1111", false, B::CACHE_FOLLOWED, 0, 1},
        {true, "1111", false, B::CACHE_LEFT_ALONE, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loggedIn << c.wanted << c.cache);
        auto device = make();
        if (c.loggedIn) device->login(c.pin);
        device->setPin(c.pin);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        EXPECT_CALL(lib, login(_, 0, StrEq(c.pin))).Times(c.logins);
        EXPECT_CALL(lib, logout(_)).Times(c.logouts);
        EXPECT_CALL(cache, update(_, _)).Times(c.cache == B::CACHE_FOLLOWED ? 1 : 0);
        device->updateState(c.wanted, c.cache);
        EXPECT_EQ(device->isLoggedIn(), c.loggedIn ? c.wanted : c.logins == 1);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
        ::testing::Mock::VerifyAndClearExpectations(&cache);
    }
}

// A PIN the device logs in with by itself and the token refuses is reported
// (an incorrect one as changed elsewhere) and never tried again: the device
// forgets it; when the cache could not be used for the login, the cache is
// asked to drop it too. Other failures keep the PIN.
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
    for (const bool cacheBusy : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.reason << (cacheBusy ? " cache busy" : ""));
            auto device = make(std::string("1111"));
            if (cacheBusy)
                EXPECT_CALL(cache, update(_, _)).WillRepeatedly([](auto&&...) -> bool {
                    BOOST_THROW_EXCEPTION(CantLockPinCacheException());
                });
            EXPECT_CALL(lib, login(_, 0, StrEq("1111"))).WillOnce(failsWith(c.reason));
            EXPECT_CALL(cache, removeIfHolds(kSerial, "1111")).Times(cacheBusy && !*c.pinAfter ? 1 : 0);
            EXPECT_EQ(errorCodeOf([&] { device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED); }),
                      c.error);
            EXPECT_EQ(device->getPin(), c.pinAfter);
            ::testing::Mock::VerifyAndClearExpectations(&lib);
            EXPECT_CALL(lib, login(_, _, _)).Times(*c.pinAfter ? 1 : 0);
            device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
            ::testing::Mock::VerifyAndClearExpectations(&lib);
            ::testing::Mock::VerifyAndClearExpectations(&cache);
        }
    }
}

// A cached device whose token dropped its login logs in again only under the
// cache's lock: while the cache is busy it stays logged out (another process
// may be changing the PIN), and once the lock is free it logs in with the PIN
// the cache holds then.
TEST_F(DeviceTest, ACachedPinLogsInOnlyUnderTheLock) {
    cache.entries[kSerial] = "2222";
    auto device = make();
    ASSERT_TRUE(device->isLoggedIn());
    EXPECT_CALL(lib, check_session(&record.slot)).WillOnce(failsWith(0xB3));
    EXPECT_EQ(errorCodeOf([&] { device->isLoggedIn(); }), KL_PC_SESSION_INVALID);

    EXPECT_CALL(cache, update(_, _)).WillOnce([](auto&&...) -> bool {
        BOOST_THROW_EXCEPTION(CantLockPinCacheException());
    });
    EXPECT_CALL(lib, login(_, _, _)).Times(0);
    device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_FALSE(device->isLoggedIn());
    ::testing::Mock::VerifyAndClearExpectations(&lib);
    ::testing::Mock::VerifyAndClearExpectations(&cache);

    cache.entries[kSerial] = "3333";
    EXPECT_CALL(lib, login(&record.slot, 0, StrEq("3333"))).WillOnce(Return(0));
    device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_TRUE(device->isLoggedIn());
    ERR_clear_error();
}

// A PIN saved by another process is followed: a device that was not cached
// logs in with it and is cached from then on; one the token refuses is
// dropped without an error, as at construction. A removal elsewhere is
// followed too.
TEST_F(DeviceTest, FollowsAPinSavedOrRemovedElsewhere) {
    auto device = make();
    cache.entries[kSerial] = "2222";
    EXPECT_CALL(lib, login(_, 0, StrEq("2222"))).WillOnce(Return(0));
    device->updateState(false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(device->pins().isPinCached);
    EXPECT_EQ(device->getPin(), "2222");

    // Removed elsewhere, maybe after a change of the PIN there: the PIN is
    // forgotten, and a caller wishing the login keeps it, with nothing to save.
    cache.entries.clear();
    device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_FALSE(device->pins().isPinCached);
    EXPECT_EQ(device->getPin(), "");
    EXPECT_CALL(cache, save(_, _)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { device->savePin(); }), KL_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_CALL(lib, logout(_)).WillOnce(Return(0));
    device->updateState(false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_FALSE(device->isLoggedIn());

    cache.entries[kSerial] = "3333";
    EXPECT_CALL(lib, login(_, 0, StrEq("3333"))).WillOnce(failsWith(kPinIncorrect));
    device->updateState(true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_FALSE(device->pins().isPinCached);
    EXPECT_TRUE(cache.entries.empty());
}

// Every change of the token's user PIN runs under the cache's lock with the
// token's entry: the entry gets the new PIN where there is one, goes where
// the new PIN is not known (keypad, format), and a cache that cannot take
// the change does not change what the token answered.
TEST_F(DeviceTest, PinChangesSettleTheCachedEntry) {
    record.model = "Kalvern Dravel 2";
    ON_CALL(lib, login(_, _, _)).WillByDefault(Return(0));
    const struct {
        const char* name;
        std::function<void(Pkcs11Device&)> change;
        const char* entryAfter;  // "" for none
        const char* pinAfter;
    } changes[] = {
        {"user", [](Pkcs11Device& d) { d.changePin("1111", "5555"); }, "5555", "5555"},
        {"security officer", [](Pkcs11Device& d) { d.initPin("8765", "5555"); }, "5555", "5555"},
        {"keypad", [](Pkcs11Device& d) { d.changePin(); }, "", ""},
        {"format", [](Pkcs11Device& d) { d.format("8765", "5555", "label"); }, "", ""},
    };
    const struct {
        const char* name;
        bool entry;
        bool writable;
        bool readable;
    } caches[] = {
        {"an entry", true, true, true},
        {"no entry", false, true, true},
        {"an entry that cannot be changed", true, false, true},
        {"a file that cannot be read", true, true, false},
    };
    for (const auto& change : changes) {
        for (const auto& c : caches) {
            SCOPED_TRACE(std::string(change.name) + ", " + c.name);
            cache.entries.clear();
            auto device = make();
            if (c.entry) cache.entries[kSerial] = "1111";
            cache.writable = c.writable;
            cache.readable = c.readable;
            change.change(*device);
            const bool settled = c.readable && c.writable;
            const std::string entryAfter = !c.entry ? "" : settled ? change.entryAfter : "1111";
            EXPECT_EQ(cache.entries.count(kSerial) ? cache.entries[kSerial] : "", entryAfter);
            const bool cachedAfter = c.entry && settled && *change.entryAfter;
            EXPECT_EQ(device->pins().isPinCached, cachedAfter);
            const bool userChange = std::string(change.name) == "user";
            EXPECT_EQ(device->getPin(), userChange || cachedAfter ? change.pinAfter : "");
        }
    }
    cache.readable = cache.writable = true;

    // A lock that cannot be had refuses the change before the token is touched.
    auto device = make();
    EXPECT_CALL(cache, update(_, _)).WillRepeatedly([](auto&&...) -> bool {
        BOOST_THROW_EXCEPTION(CantLockPinCacheException());
    });
    EXPECT_CALL(lib, login(_, _, _)).Times(0);
    EXPECT_CALL(lib, change_pin(_, _, _)).Times(0);
    EXPECT_CALL(lib, change_pin2(_)).Times(0);
    EXPECT_CALL(lib, init_pin(_, _)).Times(0);
    EXPECT_CALL(lib, format_token(_, _, _, _, _, _, _)).Times(0);
    for (const auto& change : changes)
        EXPECT_EQ(errorCodeOf([&] { change.change(*device); }), KL_PC_CANT_LOCK) << change.name;
}

// A changed PIN the token refuses leaves the cache when it is the cached one:
// no process tries it again.
TEST_F(DeviceTest, ChangePinWithTheCachedPinRefusedDropsIt) {
    cache.entries[kSerial] = "1111";
    auto device = make();
    ::testing::Mock::VerifyAndClearExpectations(&lib);
    EXPECT_CALL(lib, login(_, 0, StrEq("1111"))).WillOnce(failsWith(kPinIncorrect));
    EXPECT_CALL(lib, change_pin(_, _, _)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { device->changePin("1111", "5555"); }), KL_PC_PIN_INCORRECT);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(device->pins().isPinCached);
    EXPECT_EQ(device->getPin(), "");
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
    keypad->login("1111");
    keypad->changePin();
    EXPECT_FALSE(keypad->pins().isPinCached);
    // The login stays; the PIN typed on the keypad is known to nobody here,
    // so there is none to save.
    EXPECT_TRUE(keypad->isLoggedIn());
    EXPECT_EQ(keypad->getPin(), "");
    EXPECT_CALL(cache, save(_, _)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { keypad->savePin(); }), KL_PC_CANNOT_SAVE_PIN_IN_CACHE);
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
    // What the token took (a new user PIN, an unblocked PIN) stands when the
    // logout after it fails: the cache's entry gets a new PIN.
    const struct {
        int operationFails;
        int logoutFails;
        int expected;
    } outcomes[] = {
        {0, 0, 0},
        {kPinLengthInvalid, 0, KL_PC_PIN_LENGTH_INVALID},
        {0, kDeviceError, 0},
        {kPinLengthInvalid, kDeviceError, KL_PC_PIN_LENGTH_INVALID},
    };
    for (const auto& op : operations) {
        const bool changesPin = std::string(op.name) == "initPin";
        for (const auto& o : outcomes) {
            cache.entries[kSerial] = "1111";
            EXPECT_CALL(lib, login(&record.slot, 1, StrEq("8765"))).WillOnce(Return(0));
            op.expectOperation(lib, o.operationFails);
            auto& logout = EXPECT_CALL(lib, logout(&record.slot));
            o.logoutFails ? logout.WillOnce(failsWith(o.logoutFails)) : logout.WillOnce(Return(0));
            EXPECT_EQ(errorCodeOf(op.run), o.expected) << op.name << " " << o.operationFails << o.logoutFails;
            EXPECT_EQ(ERR_peek_error(), 0u);
            EXPECT_EQ(cache.entries[kSerial], changesPin && !o.operationFails ? "1234" : "1111") << op.name;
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
