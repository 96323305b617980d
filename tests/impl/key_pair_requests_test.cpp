// Key pair requests: the options of a new key pair as they reach the token, and the selector
// of the key information.
#include <gmock/gmock.h>

#include <cstring>

#include "Hex.h"
#include "impl_fixture.h"

namespace impltest {
namespace {

using B = Pkcs11DeviceBase;
using softtoken::testing::Bytes;
using softtoken::testing::ObjectDump;

// The token object of a class with the key id.
ObjectDump keyObject(softtoken::testing::SoftToken& soft, CK_SLOT_ID slot, CK_OBJECT_CLASS cls,
                     const std::string& keyId) {
    // The id text is turned into bytes first, so it compares directly with the stored CKA_ID of
    // every object of the slot.
    const Bytes id = fromHex<Bytes>(keyId);
    for (const ObjectDump& object : soft.objects(slot)) {
        const auto found = object.attributes.find(CKA_CLASS);
        CK_OBJECT_CLASS objectClass = 0;
        // A missing class, or one whose width is not a CK_OBJECT_CLASS, is skipped rather than
        // copied.
        if (found == object.attributes.end() || found->second.size() != sizeof objectClass) continue;
        std::memcpy(&objectClass, found->second.data(), sizeof objectClass);
        if (objectClass == cls && object.attributes.count(CKA_ID) && object.attributes.at(CKA_ID) == id)
            return object;
    }
    // No match records a failure but still returns an empty dump, so the test goes on to its later
    // checks.
    ADD_FAILURE() << "no object of class " << cls << " with id " << keyId;
    return {};
}

bool flag(const ObjectDump& object, CK_ATTRIBUTE_TYPE type) {
    const auto found = object.attributes.find(type);
    // True only when the attribute is present and is the single byte 1, so an absent flag reads as
    // false.
    return found != object.attributes.end() && found->second == Bytes{1};
}

CK_ULONG ulong(const ObjectDump& object, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG value = 0;
    const auto found = object.attributes.find(type);
    // The value is copied only when it has exactly a CK_ULONG's width; otherwise the result stays
    // 0.
    if (found != object.attributes.end() && found->second.size() == sizeof value)
        std::memcpy(&value, found->second.data(), sizeof value);
    return value;
}

class KeyPairRequestsTest : public ImplTest {
protected:
    void SetUp() override {
        ImplTest::SetUp();
        // Every request here needs a logged-in session, and the object logs itself in.
        loginImpl();
    }
};

// What a new key pair is on the token.
struct Made {
    unsigned long algorithm;
    const char* paramset;  // GOST keys
    CK_ULONG modulusBits;  // RSA keys
    const char* id;        // nullptr: drawn by the device
    bool needPin, needConfirm, journal;
};

TEST_F(KeyPairRequestsTest, GenerateKeyPairOptions) {
    const boost::optional<std::string> noParamset;
    // What empty options give: algorithm 1 with paramset A, no modulus size, an id drawn by the
    // device and all three flags false.
    const Made gost2001 = {1, "A", 0, nullptr, false, false, false};
    const struct {
        const char* name;
        boost::optional<std::string> paramset;
        FB::VariantMap options;
        Made made;
    } cases[] = {
        {"empty options", noParamset, {}, gost2001},
        {"2012 256-bit with the option's paramset",
         noParamset,
         {{"publicKeyAlgorithm", 2}, {"paramset", "XB"}},
         {2, "XB", 0, nullptr, false, false, false}},
        {"the argument's paramset wins",
         std::string("B"),
         {{"paramset", "XB"}},
         {1, "B", 0, nullptr, false, false, false}},
        {"2012 512-bit at its default size",
         noParamset,
         {{"publicKeyAlgorithm", 4}},
         {4, "A", 0, nullptr, false, false, false}},
        {"RSA at its default size, paramset option ignored",
         noParamset,
         {{"publicKeyAlgorithm", 8}, {"paramset", "XB"}},
         {8, nullptr, 2048, nullptr, false, false, false}},
        {"RSA with a size, numbers as digits",
         noParamset,
         {{"publicKeyAlgorithm", "8"}, {"signatureSize", "1024"}},
         {8, nullptr, 1024, nullptr, false, false, false}},
        {"a given id", noParamset, {{"id", "01:02:0A"}}, {1, "A", 0, "01:02:0a", false, false, false}},
        {"flags by the boolean conversion",
         noParamset,
         {{"needPin", "Yes"}, {"needConfirm", 1}, {"keyType", 0}},
         {1, "A", 0, nullptr, true, true, false}},
        {"a journal key", noParamset, {{"keyType", 1}}, {1, "A", 0, nullptr, false, false, true}},
        {"a flag false by its text", noParamset, {{"needPin", "on"}}, gost2001},
        {"unknown keys ignored", noParamset, {{"label", FB::VariantMap{}}}, gost2001},
    };
    // Each case runs twice through bothForms, and each run deletes its pair, so the next run
    // starts without keys.
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            const std::string id = impl().generateKeyPair(slot, c.paramset, "", options);
            // A given id comes back in lowercase colon hex, so "01:02:0A" gives "01:02:0a"; an id
            // drawn by the device has 20 bytes.
            if (c.made.id)
                EXPECT_EQ(id, c.made.id);
            else
                EXPECT_EQ(fromHex<Bytes>(id).size(), 20u);

            // Selector 1 returns the algorithm, which must come back as an unsigned 64-bit number
            // equal to the expected code, not as text.
            const FB::variant algorithm = impl().getKeyInfo(slot, id, 1);
            EXPECT_EQ(algorithm.kind(), FB::variant::Kind::UInt64);
            EXPECT_EQ(algorithm, FB::variant(c.made.algorithm));

            const ObjectDump key = keyObject(soft(), slot, CKO_PRIVATE_KEY, id);
            // GOST cases are checked by the parameter OID on the private key, and RSA cases by the
            // modulus size on the public key; the paramset is null only in RSA cases.
            if (c.made.paramset)
                EXPECT_EQ(
                    key.attributes.at(CKA_GOSTR3410_PARAMS),
                    getOidByParams(c.made.paramset, static_cast<B::PublicKeyAlgorithm>(c.made.algorithm)));
            else
                EXPECT_EQ(ulong(keyObject(soft(), slot, CKO_PUBLIC_KEY, id), CKA_MODULUS_BITS),
                          c.made.modulusBits);
            // Each flag is read as the single byte 1, so "Yes" and 1 set needPin and needConfirm,
            // keyType 1 sets the journal flag, and "on" sets nothing.
            EXPECT_EQ(flag(key, CKA_KL_NEED_PIN), c.made.needPin);
            EXPECT_EQ(flag(key, CKA_KL_NEED_CONFIRM), c.made.needConfirm);
            EXPECT_EQ(flag(key, CKA_KL_JOURNAL), c.made.journal);
            impl().deleteKeyPair(slot, id);
        });
    }
}

TEST_F(KeyPairRequestsTest, GenerateKeyPairRefusals) {
    const boost::optional<std::string> noParamset;
    const struct {
        const char* name;
        boost::optional<std::string> paramset;
        FB::VariantMap options;
        int outcome;
    } cases[] = {
        {"algorithm 3", noParamset, {{"publicKeyAlgorithm", 3}}, KL_PC_BAD_PARAMS},
        {"key type 2", noParamset, {{"keyType", 2}}, KL_PC_BAD_PARAMS},
        {"journal key with PIN (refused by the device)",
         noParamset,
         {{"keyType", 1}, {"needPin", true}},
         KL_PC_BAD_PARAMS},
        {"size 1024 for GOST R 34.10-2001", noParamset, {{"signatureSize", 1024}}, KL_PC_BAD_PARAMS},
        {"RSA with a paramset argument", std::string("A"), {{"publicKeyAlgorithm", 8}}, KL_PC_BAD_PARAMS},
        {"id not colon hex", noParamset, {{"id", "zz"}}, KL_PC_BAD_PARAMS},
        {"algorithm not a number", noParamset, {{"publicKeyAlgorithm", "abc"}}, kBadCast},
        {"flag not convertible", noParamset, {{"needPin", FB::VariantMap{}}}, kBadCast},
        {"size beyond 32 bits", noParamset, {{"signatureSize", 1ll << 40}}, kBadCast},
        // Keys are read in key order: "keyType" fails before "publicKeyAlgorithm" is seen.
        {"the first failing key decides",
         noParamset,
         {{"publicKeyAlgorithm", 3}, {"keyType", "x"}},
         kBadCast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { impl().generateKeyPair(slot, c.paramset, "", c.options); }), c.outcome);
        // Each refusal must leave the token without keys, so no refused request leaves part of a
        // pair behind.
        EXPECT_THAT(impl().enumerateKeys(slot, ""), ::testing::IsEmpty());
    }
}

TEST_F(KeyPairRequestsTest, KeyInfoSelector) {
    // slot + 5 is a device id that is not on the token.
    const unsigned long unknown = slot + 5;
    // (1ul << 32) + 1 would read as 1 if cut to 32 bits, so its refusal shows that the selector is
    // checked at its full width before the device is looked up.
    for (const unsigned long selector : {0ul, 2ul, (1ul << 32) + 1}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(outcomeOf([&] { impl().getKeyInfo(unknown, "01", selector); }), KL_PC_BAD_PARAMS);
    }
    // Selector 1 passes the check, so the unknown device is what gets reported.
    EXPECT_EQ(outcomeOf([&] { impl().getKeyInfo(unknown, "01", 1); }), KL_PC_DEVICE_NOT_FOUND);
}

TEST_F(KeyPairRequestsTest, PassThroughRequests) {
    // The third argument "marker" is what enumerateKeys filters by: only this pair matches it,
    // while an empty filter lists both, 0a before 0b.
    const std::string marked = impl().generateKeyPair(slot, boost::none, "marker", {{"id", "0a"}});
    const std::string other = impl().generateKeyPair(slot, boost::none, "", {{"id", "0b"}});
    EXPECT_THAT(impl().enumerateKeys(slot, "marker"), ::testing::ElementsAre(marked));
    EXPECT_THAT(impl().enumerateKeys(slot, ""), ::testing::ElementsAre(marked, other));

    // The label is set and then read back through the same translation.
    impl().setKeyLabel(slot, marked, "Signing key");
    EXPECT_EQ(impl().getKeyLabel(slot, marked), "Signing key");
    // Deleting the marked pair leaves only the other one.
    impl().deleteKeyPair(slot, marked);
    EXPECT_THAT(impl().enumerateKeys(slot, ""), ::testing::ElementsAre(other));
}

}  // namespace
}  // namespace impltest
