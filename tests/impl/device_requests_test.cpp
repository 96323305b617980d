// Device, device-information, PIN and login requests: option objects in, the core's results
// back as script values of the right shape.
#include <gmock/gmock.h>

#include <set>

#include "impl_fixture.h"

namespace impltest {
namespace {

using B = Pkcs11DeviceBase;
using Kind = FB::variant::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The numbers of a script array of unsigned numbers.
std::vector<unsigned long> unsignedList(const FB::variant& value) {
    // Each element that is not UInt64 adds a non-fatal failure but is still converted, so callers
    // can compare the numbers even after a kind mismatch.
    std::vector<unsigned long> numbers;
    for (const FB::variant& item : value.cast<FB::VariantList>()) {
        EXPECT_EQ(item.kind(), Kind::UInt64);  // reaches the page as decimal digits
        numbers.push_back(item.cast<unsigned long>());
    }
    return numbers;
}

// An options argument that is present.
boost::optional<FB::variant> given(const FB::variant& options) {
    // Wraps the value so table rows can tell a present options argument apart from boost::none.
    return options;
}

// No login here, unlike the other fixtures, so the early device requests run with no session open.
class DeviceRequestsTest : public ImplTest {};

TEST_F(DeviceRequestsTest, EnumerateDevicesByMode) {
    // List expects the slot array, Changes the connected/disconnected object, and Refused only the
    // outcome code.
    enum Result { List, Changes, Refused };
    const struct {
        const char* name;
        boost::optional<FB::variant> options;
        Result result;
        // Zero on success; otherwise the code outcomeOf reports, with kBadCast standing for a
        // failed conversion of the options.
        int outcome;
    } cases[] = {
        {"no options", boost::none, List, 0},
        {"empty object", given(FB::VariantMap{}), List, 0},
        {"mode 0", given(FB::VariantMap{{"mode", 0}}), List, 0},
        {"mode 1", given(FB::VariantMap{{"mode", 1}}), List, 0},
        {"mode 2", given(FB::VariantMap{{"mode", 2}}), Changes, 0},
        {"mode 2 as digits", given(FB::VariantMap{{"mode", "2"}}), Changes, 0},
        {"unknown keys ignored", given(FB::VariantMap{{"other", FB::VariantMap{}}}), List, 0},
        {"mode 3", given(FB::VariantMap{{"mode", 3}}), Refused, KL_PC_BAD_PARAMS},
        {"mode not a number", given(FB::VariantMap{{"mode", "list"}}), Refused, kBadCast},
        {"negative mode", given(FB::VariantMap{{"mode", -1}}), Refused, kBadCast},
        {"options not an object", given(FB::variant(1)), Refused, kBadCast},
    };
    for (const auto& c : cases) {
        for (const bool fromPage : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromPage ? ", as a page object" : ""));
            boost::optional<FB::variant> options = c.options;
            // Each case runs twice; the second run wraps present options through page(), so
            // page-side objects must give the same result as plain variants.
            if (options && fromPage) options = page(*options);
            FB::variant result;
            // ASSERT ends the case on an unexpected outcome, so result is inspected only after the
            // expected call.
            ASSERT_EQ(outcomeOf([&] { result = impl().enumerateDevices(options); }), c.outcome);
            if (c.result == List) {
                EXPECT_THAT(unsignedList(result), ElementsAre(slot));
            } else if (c.result == Changes) {
                // No reader or token changes between these calls, so mode 2 is expected to report
                // empty lists under exactly the two keys.
                EXPECT_EQ(keysOf(result.cast<FB::VariantMap>()),
                          (std::set<std::string>{"connected", "disconnected"}));
                for (const auto& entry : result.cast<FB::VariantMap>())
                    EXPECT_THAT(unsignedList(entry.second), IsEmpty());
            }
        }
    }

    // The changes carry the ids the core reports.
    const CK_SLOT_ID added = soft().addReader("Second Reader");
    soft().insertToken(added, {{"serial", "00000000000000B2"}});
    EXPECT_THAT(unsignedList(impl().enumerateDevices(boost::none)), ElementsAre(slot, added));
    // Once the token is removed, the mode-2 call reports the added id as disconnected and nothing
    // as connected.
    soft().removeToken(added);
    const FB::VariantMap changes =
        impl().enumerateDevices(given(FB::VariantMap{{"mode", 2}})).cast<FB::VariantMap>();
    EXPECT_THAT(unsignedList(changes.at("connected")), IsEmpty());
    EXPECT_THAT(unsignedList(changes.at("disconnected")), ElementsAre(added));
}

TEST_F(DeviceRequestsTest, DeviceInformationShapes) {
    // The label, the seven retries left and the extended flags set here are what selectors 3, 12,
    // 8 and 13 read back below.
    soft().setToken(slot, {{"label", "Signing token"}, {"userleft", "7"}, {"extflags", "0x405"}});
    impl().enumerateDevices(boost::none);
    // Read through a core of its own, which has no login wish either.
    TesmondCore& core = first();
    // Reference values taken straight from a core, used to check that object properties copy the
    // fields of the same name.
    const B::Pins pins = core.getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot);
    const B::Features features = core.getDeviceInfo<B::TOKEN_INFO_FEATURES>(slot);

    const std::set<std::string> noKeys;
    // One row per selector from 0 to 13: the script kind the result must have, its value where
    // fixed or read from the core, and for objects their exact key set.
    const struct {
        unsigned long selector;
        Kind kind;
        FB::variant value;           // empty: not compared here
        std::set<std::string> keys;  // of an object
    } cases[] = {
        {0, Kind::Int, static_cast<int>(B::TOKEN_TYPE_KALVERN_LUM), noKeys},
        {1, Kind::Bool, false, noKeys},
        {2, Kind::Bool, false, noKeys},
        {3, Kind::String, "Signing token", noKeys},
        {4, Kind::String, core.getDeviceInfo<B::TOKEN_INFO_MODEL>(slot), noKeys},
        {5, Kind::String, core.getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot), noKeys},
        {6, Kind::String, core.getDeviceInfo<B::TOKEN_INFO_READER>(slot), noKeys},
        {7, Kind::List, std::vector<int>{0}, noKeys},
        {8,
         Kind::Map,
         {},
         {"journal", "pin2", "visualization", "sm", "flashDrive", "rtc", "confirmation", "externalAuth",
          "bio"}},
        {9, Kind::UInt64, core.getDeviceInfo<B::TOKEN_INFO_SPEED>(slot), noKeys},
        {10, Kind::List, std::vector<unsigned long>{1, 2, 4, 8}, noKeys},
        {11, Kind::Map, {}, {"hash", "sign", "cipher"}},
        {12, Kind::UInt64, 7ul, noKeys},
        {13,
         Kind::Map,
         {},
         {"isPinCached", "isPinDefault", "isAdminPinDefault", "canUserChangeUserPin", "canAdminChangeUserPin",
          "retriesLeft"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector));
        const FB::variant info = impl().getDeviceInfo(slot, c.selector);
        EXPECT_EQ(info.kind(), c.kind);
        // An empty value skips the comparison; that is used for the objects, whose contents are
        // checked property by property afterwards.
        if (!c.value.empty()) {
            EXPECT_EQ(info, c.value);
        }
        if (c.kind == Kind::Map) {
            EXPECT_EQ(keysOf(info.cast<FB::VariantMap>()), c.keys);
        }
    }

    // Objects: every property from the field of the same name.
    const FB::VariantMap featureObject = impl().getDeviceInfo(slot, 8).cast<FB::VariantMap>();
    EXPECT_EQ(featureObject.at("journal"), FB::variant(features.journal));
    EXPECT_EQ(featureObject.at("journal"), FB::variant(true));
    EXPECT_EQ(featureObject.at("sm"), FB::variant(false));
    // bio comes back as an unsigned number, not a boolean like the other feature properties.
    EXPECT_EQ(featureObject.at("bio"), FB::variant(0ul));
    const FB::VariantMap pinObject = impl().getDeviceInfo(slot, 13).cast<FB::VariantMap>();
    // retriesLeft is the "userleft" value 7 set on the token above.
    EXPECT_EQ(pinObject.at("retriesLeft"), FB::variant(7ul));
    EXPECT_EQ(pinObject.at("isPinDefault"), FB::variant(pins.isPinDefault));
    EXPECT_EQ(pinObject.at("canAdminChangeUserPin"), FB::variant(true));
    EXPECT_EQ(pinObject.at("canUserChangeUserPin"), FB::variant(false));

    // After a login and a saved PIN the two booleans follow.
    loginImpl();
    impl().savePin(slot);
    // Selectors 1 and 2 both read false in the table before the login, and both turn true once the
    // PIN is saved.
    EXPECT_EQ(impl().getDeviceInfo(slot, 1), FB::variant(true));
    EXPECT_EQ(impl().getDeviceInfo(slot, 2), FB::variant(true));
    EXPECT_EQ(impl().getDeviceInfo(slot, 13).cast<FB::VariantMap>().at("isPinCached"), FB::variant(true));
}

TEST_F(DeviceRequestsTest, SelectorsOutOfRangeAreRefusedBeforeTheLookup) {
    // An unknown slot is used so that bad-params shows the range check runs before the device
    // lookup; the in-range selector 3 then reaches the lookup and gets device-not-found.
    const unsigned long unknown = slot + 5;
    // 14 is one past the last selector, (1ul << 32) + 3 would wrap to the valid 3 if cut to 32
    // bits, and ~0ul is the largest value.
    for (const unsigned long selector : {14ul, 255ul, (1ul << 32) + 3, ~0ul}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(outcomeOf([&] { impl().getDeviceInfo(unknown, selector); }), KL_PC_BAD_PARAMS);
    }
    EXPECT_EQ(outcomeOf([&] { impl().getDeviceInfo(unknown, 3); }), KL_PC_DEVICE_NOT_FOUND);
}

TEST_F(DeviceRequestsTest, DataFormatsFromTheMask) {
    // The model and the reader each add formats on their own: the second model adds 1 to 3, the
    // second reader adds 4, and both together give the union, always starting with 0.
    const struct {
        const char* model;
        const char* reader;
        std::vector<int> formats;
    } cases[] = {
        {"Kalvern Lum", "Kalvern Lum Reader 0", {0}},
        {"Kalvern Dravel 2", "Kalvern Lum Reader 0", {0, 1, 2, 3}},
        {"Kalvern Lum", "Breskolt Tarnowick 1", {0, 4}},
        {"Kalvern Dravel 2", "Breskolt Tarnowick 1", {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " in " + c.reader);
        soft().setTokenField(slot, "model", c.model);
        soft().setReader(slot, c.reader, true);
        impl().enumerateDevices(boost::none);
        const FB::variant formats = impl().getDeviceInfo(slot, 7);
        EXPECT_EQ(formats, FB::variant(c.formats));
        // Formats come back as Int, unlike the unsigned lists of the other selectors.
        for (const FB::variant& format : formats.cast<FB::VariantList>()) EXPECT_EQ(format.kind(), Kind::Int);
    }
}

TEST_F(DeviceRequestsTest, SupportedMechanismsLists) {
    // Lists of an object of "software" and "hardware" lists.
    const auto lists = [](const FB::variant& info, const char* kind) {
        const FB::VariantMap both = info.cast<FB::VariantMap>().at(kind).cast<FB::VariantMap>();
        EXPECT_EQ(both.size(), 2u);
        return std::make_pair(unsignedList(both.at("software")), unsignedList(both.at("hardware")));
    };
    const B::Mechanisms m = first().getDeviceInfo<B::TOKEN_INFO_SUPPORTED_MECHANISMS>(slot);
    const FB::variant info = impl().getDeviceInfo(slot, 11);

    // Hashes and ciphers: all supported ones in "software", those of the hardware in both.
    const auto hash = lists(info, "hash");
    // Hash codes are single bits; here all seven supported ones are in software and only the first
    // three are in hardware.
    EXPECT_THAT(hash.first, ElementsAre(1ul, 2ul, 4ul, 8ul, 16ul, 32ul, 64ul));
    EXPECT_THAT(hash.second, ElementsAre(1ul, 2ul, 4ul));
    const auto cipher = lists(info, "cipher");
    std::vector<unsigned long> supportedCiphers, hardwareCiphers;
    // Expected lists are built by walking the core's cipher array in its order, keeping codes set
    // in the supported mask and, for hardware, those also set in the hardware mask.
    for (const auto code : B::cipherArray) {
        if (m.ciphers & code) supportedCiphers.push_back(code);
        if (m.ciphers & m.ciphersInHardware & code) hardwareCiphers.push_back(code);
    }
    EXPECT_THAT(cipher.first, ElementsAreArray(supportedCiphers));
    EXPECT_THAT(cipher.second, ElementsAreArray(hardwareCiphers));

    // Key algorithms: each in one list only, the RSA sizes as their mask values.
    const auto sign = lists(info, "sign");
    // A code may appear once across both sign lists; insert returning false marks a duplicate.
    std::set<unsigned long> seen;
    for (const auto* list : {&sign.first, &sign.second})
        for (const unsigned long code : *list) EXPECT_TRUE(seen.insert(code).second) << code;
    EXPECT_EQ(sign.second.front(), 1u);
    // Software holds only codes the hardware mask lacks, and hardware only codes it has.
    for (const unsigned long code : sign.first) EXPECT_FALSE(m.keyAlgorithmsInHardware & code) << code;
    for (const unsigned long code : sign.second) EXPECT_TRUE(m.keyAlgorithmsInHardware & code) << code;
    // Codes 1, 2 and 4 are listed exactly when the supported mask has them.
    for (const unsigned long code : {1ul, 2ul, 4ul})
        EXPECT_EQ(seen.count(code), static_cast<bool>(m.keyAlgorithms & code)) << code;
    EXPECT_EQ(seen.count(8), 0u);  // RSA is listed by its sizes only
}

// A module that answers CKR_OK to C_GetMechanismInfo without writing the
// information: the mechanisms count, none as done in hardware, and RSA has no
// size. impl.unwritten_mechanism_information_valgrind runs this test under
// valgrind, which reports a branch on what the module left unwritten.
TEST_F(DeviceRequestsTest, MechanismInformationLeftUnwrittenListsNothingInHardware) {
    soft().addFault("C_GetMechanismInfo", CKR_OK);
    const FB::VariantMap info = impl().getDeviceInfo(slot, 11).cast<FB::VariantMap>();
    for (const char* kind : {"hash", "sign", "cipher"}) {
        SCOPED_TRACE(kind);
        EXPECT_THAT(unsignedList(info.at(kind).cast<FB::VariantMap>().at("hardware")), IsEmpty());
    }
    // With nothing in hardware and no RSA size reported, the software sign list keeps only codes
    // 1, 2 and 4.
    EXPECT_THAT(unsignedList(info.at("sign").cast<FB::VariantMap>().at("software")),
                ElementsAre(1ul, 2ul, 4ul));
}

TEST_F(DeviceRequestsTest, ChangePinCombinations) {
    // UserChange expects C_SetPIN, AdminSet expects C_InitPIN, Keypad neither of them with an
    // unsupported outcome, and Refused no token call at all.
    enum Path { UserChange, AdminSet, Keypad, Refused };
    const boost::optional<std::string> none;
    const auto pin = [](const char* text) { return boost::make_optional(std::string(text)); };
    const struct {
        const char* name;
        boost::optional<std::string> oldPin, newPin;
        FB::VariantMap options;
        Path path;
        int outcome;
    } cases[] = {
        {"both PINs", pin(kUserPin), pin("55556666"), {}, UserChange, 0},
        {"both PINs, flag false", pin(kUserPin), pin("55556666"), {{"useAdminPin", false}}, UserChange, 0},
        {"administrator", pin(kSoPin), pin("12121212"), {{"useAdminPin", true}}, AdminSet, 0},
        {"flag \"TRUE\"", pin(kSoPin), pin("12121212"), {{"useAdminPin", "TRUE"}}, AdminSet, 0},
        {"flag \"Yes\"", pin(kSoPin), pin("12121212"), {{"useAdminPin", "Yes"}}, AdminSet, 0},
        {"flag 1", pin(kSoPin), pin("12121212"), {{"useAdminPin", 1}}, AdminSet, 0},
        // "on" is false: the officer's PIN is then taken for the user's old one.
        {"flag \"on\"",
         pin(kSoPin),
         pin("12121212"),
         {{"useAdminPin", "on"}},
         UserChange,
         KL_PC_PIN_INCORRECT},
        {"no PIN", none, none, {}, Keypad, KL_PC_UNSUPPORTED_BY_TOKEN},
        {"no PIN, flag \"no\"", none, none, {{"useAdminPin", "no"}}, Keypad, KL_PC_UNSUPPORTED_BY_TOKEN},
        {"old PIN only", pin("a"), none, {}, Refused, KL_PC_BAD_PARAMS},
        {"new PIN only", none, pin("b"), {}, Refused, KL_PC_BAD_PARAMS},
        {"no PIN as administrator", none, none, {{"useAdminPin", true}}, Refused, KL_PC_BAD_PARAMS},
        {"flag not convertible",
         pin(kSoPin),
         pin("12121212"),
         {{"useAdminPin", FB::VariantMap{}}},
         Refused,
         kBadCast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is reset for every case to the user PIN and ten retries, so a PIN changed or a
        // retry spent by one case does not carry into the next.
        soft().setToken(slot, {{"userpin", kUserPin}, {"userleft", "10"}});
        int outcome = 0;
        // tokenCalls records the module calls made inside the lambda; the outcome is captured
        // there so it can be compared after the list is returned.
        const auto calls = tokenCalls(
            [&] { outcome = outcomeOf([&] { impl().changePin(slot, c.oldPin, c.newPin, c.options); }); });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(called(calls, "C_SetPIN"), c.path == UserChange && c.outcome == 0);
        EXPECT_EQ(called(calls, "C_InitPIN"), c.path == AdminSet);
        if (c.path == Refused) {
            EXPECT_THAT(calls, IsEmpty());
        }
        if (c.outcome == 0) {
            // On success the token's user PIN is the new one, for the administrator path too,
            // where the officer's PIN stands in for the old user PIN.
            EXPECT_EQ(soft().token(slot).at("userpin"), *c.newPin);
        }
    }
}

TEST_F(DeviceRequestsTest, PassThroughRequests) {
    soft().setToken(slot, {{"label", "Token label"}});
    impl().enumerateDevices(boost::none);
    EXPECT_EQ(impl().getDeviceLabel(slot), "Token label");
    EXPECT_EQ(impl().getDeviceModel(slot), "Kalvern Lum");
    EXPECT_EQ(impl().getDeviceType(slot), B::TOKEN_TYPE_KALVERN_LUM);

    loginImpl();
    // A second login on a logged-in slot is refused, not repeated.
    EXPECT_EQ(outcomeOf([&] { loginImpl(); }), KL_PC_ALREADY_LOGGED_IN);
    impl().savePin(slot);
    // The first removal finds the saved PIN and reports true; the second finds nothing and reports
    // false.
    EXPECT_TRUE(impl().removePin(slot));
    EXPECT_FALSE(impl().removePin(slot));
    // removePin withdrew the wish as well.
    EXPECT_EQ(outcomeOf([&] { impl().logout(slot); }), KL_PC_USER_NOT_LOGGED_IN);

    // Zero retries left blocks the user PIN. Unblocking with the officer's PIN restores the count,
    // after which a normal login works again.
    soft().setTokenField(slot, "userleft", "0");
    impl().unblockUserPin(slot, kSoPin);
    EXPECT_NE(soft().token(slot).at("userleft"), "0");
    loginImpl();
    impl().logout(slot);
    // After the logout, selector 1 reads false again.
    EXPECT_EQ(impl().getDeviceInfo(slot, 1), FB::variant(false));
}

}  // namespace
}  // namespace impltest
