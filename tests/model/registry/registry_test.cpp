// The token registry over a substitute token library: set-up and undo, slot
// tables and device objects, engine settings, registered OpenSSL objects.
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "Crypto.h"
#include "Exception.h"
#include "../objects/object_test_support.h"
#include "Pkcs10Request.h"
#include "fake_module.h"

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

namespace {

using Ids = std::vector<unsigned long>;

class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() { module.wire(libp11); }

    void make() { crypto.reset(new Crypto(&libp11, &cache, "/modules")); }

    std::string serialOf(unsigned long id) {
        return crypto->device(id, false, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->serialNumber();
    }

    int deviceErrorOf(unsigned long id) {
        return objtest::errorCodeOf([&] { crypto->device(id, false, Pkcs11DeviceBase::CACHE_FOLLOWED); });
    }

    NiceMock<MockLibp11> libp11;
    EmptyPinCache cache;
    FakeModule module;
    std::unique_ptr<Crypto> crypto;  // last: goes before the seam it uses
};

std::string dotted(int number) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(number), 1);
    return text;
}

// An engine setting read back through the engine's own query command.
template <typename Value>
Value engineSetting(const char* command) {
    ENGINE* engine = ENGINE_by_id("klgost");
    Value value{};
    ENGINE_ctrl_cmd(engine, command, 0, &value, nullptr, 0);
    ENGINE_free(engine);
    return value;
}

TEST_F(RegistryTest, LoadsTheModuleFromItsFolderAndUnloadsItAtTheEnd) {
    {
        InSequence order;
        EXPECT_CALL(libp11, CTX_new());
        EXPECT_CALL(libp11, CTX_load(&module.context, StrEq("/modules/libklpkcs11lum.dylib")))
            .WillOnce(Return(0));
        EXPECT_CALL(libp11, CTX_unload(&module.context));
        EXPECT_CALL(libp11, CTX_free(&module.context));
    }
    make();
    crypto.reset();
}

TEST_F(RegistryTest, FailedSetUpIsUndoneAndANewRegistryThenSucceeds) {
    struct Case {
        const char* name;
        bool contextFails;
    };
    for (const Case& c : {Case{"no context", true}, Case{"module not loaded", false}}) {
        SCOPED_TRACE(c.name);
        if (c.contextFails) {
            EXPECT_CALL(libp11, CTX_new()).WillOnce(Return(nullptr));
            EXPECT_CALL(libp11, CTX_free(_)).Times(0);
        } else {
            EXPECT_CALL(libp11, CTX_load(_, _)).WillOnce(Return(-1));
            EXPECT_CALL(libp11, CTX_free(&module.context));
        }
        EXPECT_THROW(make(), OpensslException);
        ::testing::Mock::VerifyAndClearExpectations(&libp11);
        module.wire(libp11);
        // The string rules the failed registry added are gone again.
        EXPECT_EQ(ASN1_STRING_TABLE_get(OBJ_txt2nid("kpFSS")), nullptr);
        make();
        crypto.reset();
    }
}

TEST_F(RegistryTest, RegistersItsObjectsWithOpenssl) {
    make();
    for (const Crypto::ObjectName& row : Crypto::objectNames) {
        SCOPED_TRACE(row.shortName);
        EXPECT_EQ(dotted(OBJ_txt2nid(row.shortName)), row.identifier);
    }
    for (const Crypto::StringObject& row : Crypto::ruOpensslStringObjects) {
        SCOPED_TRACE(row.object.shortName);
        const int number = OBJ_txt2nid(row.object.shortName);
        EXPECT_EQ(dotted(number), row.object.identifier);
        const ASN1_STRING_TABLE* rule = ASN1_STRING_TABLE_get(number);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->minsize, row.minSize);
        EXPECT_EQ(rule->maxsize, row.maxSize);
        EXPECT_EQ(rule->mask, row.mask);
        EXPECT_EQ(rule->flags & STABLE_NO_MASK, row.flags);
    }
    // The signing-tool extension is built from text as a UTF8String.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, OBJ_txt2nid("subjectSignTool"), "Tool");
    ASSERT_NE(extension, nullptr);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
        std::string("\x0c\x04Tool"));
    X509_EXTENSION_free(extension);
}

TEST_F(RegistryTest, SigningToolTextConverters) {
    ASN1_UTF8STRING* empty = ASN1_UTF8STRING_new();
    EXPECT_EQ(Crypto::i2s_ASN1_UTF8STRING(nullptr, nullptr), nullptr);
    EXPECT_EQ(Crypto::i2s_ASN1_UTF8STRING(nullptr, empty), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASN1_UTF8STRING_free(empty);

    auto* value = static_cast<ASN1_UTF8STRING*>(Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, "abc"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(ASN1_STRING_length(value), 3);
    char* text = Crypto::i2s_ASN1_UTF8STRING(nullptr, value);
    EXPECT_STREQ(text, "abc");
    OPENSSL_free(text);
    ASN1_UTF8STRING_free(value);

    EXPECT_EQ(Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr), nullptr);
    const unsigned long error = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_X509V3);
    EXPECT_EQ(ERR_GET_REASON(error), X509V3_R_INVALID_NULL_ARGUMENT);
}

TEST_F(RegistryTest, EnumerationMakesADeviceForEachSlotWithAToken) {
    module.present = {{0, "A1"}, {1, ""}, {2, "B2"}};
    make();
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0, 2));
    EXPECT_EQ(serialOf(0), "A1");
    EXPECT_EQ(crypto->device(2, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->reader(), "Reader 2");
    EXPECT_EQ(deviceErrorOf(1), 3);
    EXPECT_EQ(deviceErrorOf(7), 3);

    // A second enumeration releases the first slot table whole.
    module.present = {{0, "A1"}};
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0));
    EXPECT_THAT(module.releasedArrays, ElementsAre(3));
    EXPECT_EQ(deviceErrorOf(2), 3);
    crypto.reset();
    EXPECT_THAT(module.releasedArrays, ElementsAre(3, 1));
}

TEST_F(RegistryTest, OnlyAFullEnumerationCarriesPinsOverBySerialNumber) {
    module.present = {{0, "A1"}, {1, "B2"}};
    make();
    crypto->enumerateDevices();
    crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->setPin("1111");

    module.present = {{0, "B2"}, {1, "A1"}};
    crypto->enumerateDevices();
    EXPECT_EQ(crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->getPin(), "");
    EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->getPin(), "1111");

    module.changed = {{1, "A1"}};
    crypto->updateDevices();
    EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->getPin(), "");
}

TEST_F(RegistryTest, LookupBringsTheLoginInLineWithTheWish) {
    module.present = {{0, "A1"}};
    make();
    crypto->enumerateDevices();
    crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->setPin("1111");
    EXPECT_CALL(libp11, login(_, 0, StrEq("1111"))).WillOnce(Return(0));
    EXPECT_TRUE(crypto->device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->isLoggedIn());
    EXPECT_CALL(libp11, logout(_)).WillOnce(Return(0));
    EXPECT_FALSE(crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->isLoggedIn());
}

TEST_F(RegistryTest, FirstUpdateIsAFullEnumeration) {
    module.present = {{0, "A1"}, {1, ""}, {2, "B2"}};
    module.changed = {{1, "C3"}};
    make();
    EXPECT_CALL(libp11, enumerate_changed_slots(_, _, _)).Times(0);
    const auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(0, 2));
    EXPECT_THAT(result.at("disconnected"), IsEmpty());
}

TEST_F(RegistryTest, UpdateReplacesTheChangedSlotsOnly) {
    module.present = {{0, "A1"}, {1, "B2"}, {2, ""}};
    make();
    crypto->enumerateDevices();
    Pkcs11DeviceBase* untouched = crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED);

    // Slot 0 lost its token, slot 2 got one; a token swapped in slot 1 would
    // be one event too.
    module.changed = {{0, ""}, {2, "C3"}};
    auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(2));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(0));
    EXPECT_EQ(deviceErrorOf(0), 3);
    EXPECT_EQ(serialOf(2), "C3");
    EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED), untouched);
    // The old records are released one by one, the changed array alone.
    EXPECT_THAT(module.releasedSlots, ElementsAre(0, 2));
    EXPECT_THAT(module.releasedArrays, ElementsAre(0));

    module.changed = {{1, "D4"}};
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1));
    EXPECT_EQ(serialOf(1), "D4");

    // No events: nothing changes.
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), IsEmpty());
    EXPECT_THAT(result.at("disconnected"), IsEmpty());
    EXPECT_EQ(serialOf(1), "D4");
}

TEST_F(RegistryTest, ASlotOutsideTheTableMakesAFullEnumeration) {
    module.present = {{0, "A1"}, {1, "B2"}};
    make();
    crypto->enumerateDevices();
    crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->setPin("2222");

    // A reader was added with a token while slot 0 lost its token.
    module.present = {{0, ""}, {1, "B2"}, {2, "C3"}};
    module.changed = {{0, ""}, {1, "B2"}, {2, "C3"}};
    const auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1, 2));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(0));
    EXPECT_EQ(serialOf(2), "C3");
    EXPECT_EQ(crypto->device(1, false, Pkcs11DeviceBase::CACHE_FOLLOWED)->getPin(), "2222");
    // The fresh change records were released whole, then the old table.
    EXPECT_THAT(module.releasedArrays, ElementsAre(3, 2));
}

// A PIN cache with a PIN for some tokens whose lock cannot be had for one,
// and that runs out of memory for another, which records the entries dropped
// after a refusal.
class ScriptedPinCache : public EmptyPinCache {
public:
    bool update(const std::string& key, const PinCacheStep& step) override {
        if (key == "BUSY") BOOST_THROW_EXCEPTION(CantLockPinCacheException());
        if (key == "NOMEM") throw std::bad_alloc();
        PinCacheEntry entry;
        const auto it = pins.find(key);
        if (it != pins.end()) entry.pin = it->second;
        const PinCacheChange change = step(entry);
        if (change.kind == PinCacheChange::DROP && pins.erase(key) != 0)
            dropped.push_back(key + "=" + *entry.pin);
        return true;
    }

    std::map<std::string, std::string> pins;
    std::vector<std::string> dropped;
};

// Cached PINs by what the token answers to them.
const char kDeviceErrorPin[] = "device error";
const char kLockedPin[] = "locked";
const char kNotPresentPin[] = "not present";

// One token never hides the others: a token whose cached PIN is refused is
// listed logged out, with its entry dropped; one whose cached login meets a
// device error is listed logged out and keeps its entry; one that no device
// can be made for is left out of a listing, and a change listing reports it
// as disconnected beside the other slots' changes; a cache that cannot be
// used lists the token as with nothing cached.
TEST_F(RegistryTest, ATokenWithoutADeviceHidesNoOther) {
    ScriptedPinCache scripted;
    scripted.pins = {{"FLAKY", kDeviceErrorPin}, {"LOCKED", kLockedPin}, {"GONE", kNotPresentPin}};
    const auto failsWith = [](int reason) {
        return [reason](auto&&...) {
            ERR_raise(get_libp11_lib_error_code(), reason);
            return -1;
        };
    };
    ON_CALL(libp11, login(_, 0, StrEq(kDeviceErrorPin))).WillByDefault(failsWith(0x30));
    ON_CALL(libp11, login(_, 0, StrEq(kLockedPin))).WillByDefault(failsWith(0xA4));
    ON_CALL(libp11, login(_, 0, StrEq(kNotPresentPin))).WillByDefault(failsWith(0xE0));
    crypto.reset(new Crypto(&libp11, &scripted, "/modules"));

    module.present = {{0, "A1"}, {1, "FLAKY"}, {2, "LOCKED"}, {3, "BUSY"}, {4, "GONE"}};
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0, 1, 2, 3));
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(serialOf(0), "A1");
    for (unsigned long id : {1, 2, 3})
        EXPECT_FALSE(crypto->device(id, false, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->isLoggedIn()) << id;
    EXPECT_TRUE(crypto->device(1, false, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->pins().isPinCached);
    EXPECT_EQ(deviceErrorOf(4), 3);
    EXPECT_THAT(scripted.dropped, ElementsAre(std::string("LOCKED=") + kLockedPin));

    module.changed = {{0, "FLAKY"}, {1, "B2"}, {3, ""}, {4, "GONE"}};
    const auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(0, 1));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(3, 4));
    EXPECT_EQ(serialOf(0), "FLAKY");
    EXPECT_EQ(serialOf(1), "B2");
    EXPECT_THAT(module.releasedSlots, ElementsAre(0, 1, 3, 4));
    crypto.reset();
}

// A look whose full listing fails, at the slot list or at a device made
// part-way (the devices made before it stay), reports nothing; the next look
// that succeeds reports what left since the last look that reached the
// caller, whatever listings and failed looks came between.
TEST_F(RegistryTest, AnOwedLookReportsFromTheDevicesOfTheLastLookThatReachedTheCaller) {
    ScriptedPinCache scripted;
    crypto.reset(new Crypto(&libp11, &scripted, "/modules"));
    module.present = {{0, "A1"}, {1, "B2"}};
    crypto->enumerateDevices();

    // A reader added with a token while slot 0 lost its token.
    module.present = {{0, ""}, {1, "B2"}, {2, "NOMEM"}};
    module.changed = {{0, ""}, {2, "NOMEM"}};
    EXPECT_THROW(crypto->updateDevices(), std::bad_alloc);
    EXPECT_EQ(serialOf(1), "B2");
    module.present = {{0, ""}, {1, "B2"}, {2, "C3"}};
    EXPECT_CALL(libp11, enumerate_slots(_, _, _)).WillOnce(Return(-1)).WillRepeatedly(::testing::DoDefault());
    EXPECT_THROW(crypto->updateDevices(), OpensslException);
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(1, 2));

    auto result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), ElementsAre(1, 2));
    EXPECT_THAT(result.at("disconnected"), ElementsAre(0));
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), IsEmpty());
    EXPECT_THAT(result.at("disconnected"), IsEmpty());

    // Every reader gone by the listing between: it leaves no slot table, and
    // the owed look still reports.
    module.changed = {{3, ""}};
    EXPECT_CALL(libp11, enumerate_slots(_, _, _)).WillOnce(Return(-1)).WillRepeatedly(::testing::DoDefault());
    EXPECT_THROW(crypto->updateDevices(), OpensslException);
    module.present = {};
    EXPECT_THAT(crypto->enumerateDevices(), IsEmpty());
    result = crypto->updateDevices();
    EXPECT_THAT(result.at("connected"), IsEmpty());
    EXPECT_THAT(result.at("disconnected"), ElementsAre(1, 2));
    crypto.reset();
}

TEST_F(RegistryTest, FailedListingsRaiseTheTokenLibrarysError) {
    module.present = {{0, "A1"}};
    make();
    crypto->enumerateDevices();

    EXPECT_CALL(libp11, enumerate_changed_slots(_, _, _)).WillOnce(Return(-1));
    EXPECT_THROW(crypto->updateDevices(), OpensslException);
    EXPECT_EQ(serialOf(0), "A1");

    // A failed full listing leaves the devices of the last one, with the PIN
    // typed for the token, which the next listing carries over.
    crypto->device(0, true, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->login("1111");
    EXPECT_CALL(libp11, enumerate_slots(_, _, _)).WillOnce(Return(-1)).WillRepeatedly(::testing::DoDefault());
    EXPECT_THROW(crypto->enumerateDevices(), OpensslException);
    Pkcs11DeviceBase* kept = crypto->device(0, true, Pkcs11DeviceBase::CACHE_LEFT_ALONE);
    EXPECT_EQ(kept->serialNumber(), "A1");
    EXPECT_TRUE(kept->isLoggedIn());
    EXPECT_THAT(crypto->enumerateDevices(), ElementsAre(0));
    EXPECT_EQ(crypto->device(0, true, Pkcs11DeviceBase::CACHE_LEFT_ALONE)->getPin(), "1111");
}

TEST_F(RegistryTest, EngineSettingsFollowTheDeviceAndHashChoice) {
    module.present = {{0, "A1"}};
    make();
    crypto->enumerateDevices();
    Pkcs11DeviceBase* device = crypto->device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED);

    EXPECT_CALL(libp11, get_kl_ge_session_data(device->slot())).WillOnce(Return(nullptr));
    EXPECT_FALSE(crypto->useDevice(device));

    auto* data = static_cast<kl_ge_session_data*>(OPENSSL_zalloc(sizeof(kl_ge_session_data)));
    EXPECT_CALL(libp11, get_kl_ge_session_data(device->slot())).WillOnce(Return(data));
    EXPECT_TRUE(crypto->useDevice(device));
    EXPECT_EQ(engineSetting<kl_ge_session_data*>("GET_SESSION"), data);
    // A slot without session data leaves the engine's session alone.
    EXPECT_CALL(libp11, get_kl_ge_session_data(device->slot())).WillOnce(Return(nullptr));
    EXPECT_FALSE(crypto->useDevice(device));
    EXPECT_EQ(engineSetting<kl_ge_session_data*>("GET_SESSION"), data);

    for (bool hardware : {true, false}) {
        crypto->useHardwareHash(hardware);
        EXPECT_EQ(engineSetting<int>("GET_HASH_TYPE"), hardware ? 1 : 0);
    }

    // The session goes with the registry and its module.
    crypto.reset();
    EXPECT_EQ(engineSetting<kl_ge_session_data*>("GET_SESSION"), nullptr);
}

TEST_F(RegistryTest, MakesRequestBuildersForTheCaller) {
    make();
    std::unique_ptr<Pkcs10RequestBase> request(crypto->pkcs10());
    EXPECT_NE(request, nullptr);
}

TEST(Libp11WrapperTest, OneInstanceUntilReleased) {
    Libp11Wrapper::release();  // without an instance: nothing to do
    Libp11Wrapper* first = Libp11Wrapper::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Libp11Wrapper::instance(), first);
    EXPECT_NE(dynamic_cast<Libp11Implementation*>(first), nullptr);
    Libp11Wrapper::release();
    Libp11Wrapper::release();
    EXPECT_NE(Libp11Wrapper::instance(), nullptr);
    Libp11Wrapper::release();
}

}  // namespace
