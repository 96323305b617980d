// Digest, raw signature, derivation, public value, formatting and journal requests: the flags
// and texts as they reach the core, and the results by shape.
#include <gmock/gmock.h>

#include "Hex.h"
#include "impl_fixture.h"

namespace impltest {
namespace {

using softtoken::testing::Bytes;

// The number of bytes of a colon-hex text.
size_t hexBytes(const std::string& text) {
    // fromHex reads the colon hex into bytes, so a 32-byte hash text gives 32.
    return fromHex<Bytes>(text).size();
}

const std::string data = "Data to hash";
const char* const defaultUkm = "5a:3c:91:e7:2d:b8:46:f1";

class TokenRequestsTest : public ImplTest {
protected:
    void SetUp() override {
        ImplTest::SetUp();
        loginImpl();
        // One GOST pair with default options is shared by the raw signature, derivation, public
        // value and journal tests.
        key = impl().generateKeyPair(slot, boost::none, "", {});
    }

    // The call's result, and whether the token digested on the way.
    std::pair<std::string, bool> digestedBy(const std::function<std::string()>& call) {
        // result is filled inside the recorded call, so the pair holds both what the request
        // returned and whether the token hashed with its own algorithm.
        std::string result;
        const bool onToken = hashedByToken(tokenCalls([&] { result = call(); }));
        return {result, onToken};
    }

    std::string key;
};

TEST_F(TokenRequestsTest, DigestFlags) {
    const std::string dataBase64 = base64Of(Bytes(data.begin(), data.end()));
    // The hash of the plain text with code 1 is 32 bytes, and each case compares its own result
    // with it.
    const std::string plain = impl().digest(slot, 1, data, {});
    EXPECT_EQ(hexBytes(plain), 32u);
    const struct {
        const char* name;
        std::string data;
        FB::VariantMap options;
        bool onToken;
        bool sameAsPlain;
    } cases[] = {
        {"no options", data, {}, false, true},
        {"on the token", data, {{"useHardwareHash", true}}, true, true},
        {"Base64 data", dataBase64, {{"base64", "yes"}}, false, true},
        {"\"on\" is false", dataBase64, {{"base64", "on"}}, false, false},
        {"unknown keys ignored", data, {{"other", FB::VariantMap{}}}, false, true},
    };
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            // When the base64 flag is "on" it reads as false, so the Base64 text is hashed as it
            // stands and differs from plain.
            const auto result = digestedBy([&] { return impl().digest(slot, 1, c.data, options); });
            EXPECT_EQ(result.second, c.onToken);
            EXPECT_EQ(result.first == plain, c.sameAsPlain);
        });
    }
    // A map given for a flag fails the framework's conversion.
    EXPECT_EQ(outcomeOf([&] { impl().digest(slot, 1, data, {{"base64", FB::VariantMap{}}}); }), kBadCast);
    // The hash code is the core's to check.
    EXPECT_EQ(outcomeOf([&] { impl().digest(slot, 8, data, {}); }), KL_PC_BAD_PARAMS);
}

TEST_F(TokenRequestsTest, RawSignatureOptions) {
    // Without computeHash the data is taken as a hash already, so the plain digest serves as the
    // data for the first two cases.
    const std::string hash = impl().digest(slot, 1, data, {});
    const struct {
        const char* name;
        std::string data;
        FB::VariantMap options;
        bool onToken;
    } cases[] = {
        {"a given hash", hash, {}, false},
        {"a given hash with its code", hash, {{"hashAlgorithm", 1}}, false},
        {"hashed in software", data, {{"computeHash", "true"}}, false},
        {"hashed on the token", data, {{"computeHash", 1}, {"useHardwareHash", "Y"}}, true},
    };
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            const auto result = digestedBy([&] { return impl().rawSign(slot, key, c.data, options); });
            // Every raw signature is 64 bytes, however its hash was made.
            EXPECT_EQ(hexBytes(result.first), 64u);
            EXPECT_EQ(result.second, c.onToken);
        });
    }
    const struct {
        const char* name;
        unsigned long device;
        FB::VariantMap options;
        int outcome;
    } refusals[] = {
        // Refused before the core looks the device up.
        {"hash 3", slot + 5, {{"hashAlgorithm", 3}}, KL_PC_BAD_PARAMS},
        {"a 2012 hash for a 2001 key (refused by the core)", slot, {{"hashAlgorithm", 2}}, KL_PC_BAD_PARAMS},
        {"flag not convertible", slot, {{"computeHash", FB::VariantMap{}}}, kBadCast},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // Each refusal signs the same precomputed hash, so only the device and the options differ
        // between cases.
        EXPECT_EQ(outcomeOf([&] { impl().rawSign(r.device, key, hash, r.options); }), r.outcome);
    }
}

TEST_F(TokenRequestsTest, DerivationUkm) {
    // The public value of a second pair serves as the peer's key.
    const std::string peer =
        impl().getPublicKeyValue(slot, impl().generateKeyPair(slot, boost::none, "", {}), {});
    // Derivation without a ukm option gives 32 bytes and must equal the result with defaultUkm,
    // both as a test writes it and as a page passes it.
    const std::string byDefault = impl().derive(slot, key, peer, {});
    EXPECT_EQ(hexBytes(byDefault), 32u);
    EXPECT_EQ(impl().derive(slot, key, peer, {{"ukm", defaultUkm}}), byDefault);
    EXPECT_EQ(impl().derive(slot, key, peer,
                            page(FB::VariantMap{{"ukm", defaultUkm}}).convert_cast<FB::VariantMap>()),
              byDefault);
    // A different UKM must change the derived value.
    EXPECT_NE(impl().derive(slot, key, peer, {{"ukm", "01:02:03:04:05:06:07:08"}}), byDefault);
    // An empty UKM is the core's to refuse.
    EXPECT_EQ(outcomeOf([&] { impl().derive(slot, key, peer, {{"ukm", ""}}); }), KL_PC_BAD_PARAMS);
    EXPECT_EQ(outcomeOf([&] { impl().derive(slot, key, peer, {{"ukm", FB::VariantMap{}}}); }), kBadCast);
}

TEST_F(TokenRequestsTest, PublicValueAndJournal) {
    // Options are not read, whatever they hold.
    const FB::VariantMap unreadable = {{"anything", FB::VariantMap{}}};
    // The options hold a map that no conversion accepts, so a result at all shows they were not
    // read; the public value is 64 bytes.
    EXPECT_EQ(hexBytes(impl().getPublicKeyValue(slot, key, unreadable)), 64u);

    // A token without a journal gives null.
    EXPECT_TRUE(impl().getJournal(slot, key, unreadable).is_null());
    const Bytes entries = {0x01, 0x02, 0x03, 0x04};
    soft().setJournal(slot, entries);
    // Once entries are set, the result is an object with exactly two keys: the entries in colon
    // hex and a 64-byte signature.
    const FB::variant journal = impl().getJournal(slot, key, unreadable);
    ASSERT_EQ(journal.kind(), FB::variant::Kind::Map);
    const FB::VariantMap object = journal.cast<FB::VariantMap>();
    EXPECT_EQ(keysOf(object), (std::set<std::string>{"journal", "signature"}));
    EXPECT_EQ(object.at("journal"), FB::variant("01:02:03:04"));
    EXPECT_EQ(hexBytes(object.at("signature").cast<std::string>()), 64u);
}

TEST_F(TokenRequestsTest, FormatTokenTexts) {
    // The texts reach the core through page form, and the unreadable "other" key is ignored.
    impl().formatToken(slot, page(FB::VariantMap{{"adminPin", kSoPin},
                                                 {"newUserPin", "11112222"},
                                                 {"label", "Formatted"},
                                                 {"other", FB::VariantMap{}}})
                                 .convert_cast<FB::VariantMap>());
    EXPECT_EQ(soft().token(slot).at("label"), "Formatted");
    EXPECT_EQ(soft().token(slot).at("userpin"), "11112222");
    // A map given as a label fails the framework's conversion.
    EXPECT_EQ(outcomeOf([&] { impl().formatToken(slot, {{"label", FB::VariantMap{}}}); }), kBadCast);
}

TEST_F(TokenRequestsTest, FormatTokenWithoutSomeTexts) {
    // An absent PIN stands for the factory one: the administrator's must be the token's, the user's
    // is what the token gets. An absent label keeps the token's own.
    const std::string factorySoPin = "30927146", factoryUserPin = "90418263";
    const struct {
        const char* name;
        std::string tokenSoPin;
        FB::VariantMap options;
        int outcome;
        std::string label;
        std::string userPin;
    } cases[] = {
        {"only the label, another administrator PIN",
         kSoPin,
         {{"label", "Only label"}},
         KL_PC_PIN_INCORRECT,
         "Before",
         kUserPin},
        {"only the label", factorySoPin, {{"label", "Only label"}}, 0, "Only label", factoryUserPin},
        {"no label", kSoPin, {{"adminPin", kSoPin}, {"newUserPin", "11112222"}}, 0, "Before", "11112222"},
        {"nothing", factorySoPin, {}, 0, "Before", factoryUserPin},
    };
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            // Each run resets the token first, because a successful format changes its PINs, label
            // and objects.
            soft().setToken(slot, {{"sopin", c.tokenSoPin}, {"userpin", kUserPin}, {"label", "Before"}});
            // One token data object that a successful format must remove and a refused one must
            // keep.
            soft().addObject(slot, {softtoken::testing::ulongAttr(CKA_CLASS, CKO_DATA),
                                    softtoken::testing::boolAttr(CKA_TOKEN, true)});
            // The device reads the label again.
            ASSERT_EQ(crypto->enumerateDevices(), std::vector<unsigned long>{slot});

            // With no adminPin, the factory one is used and must match the token's, so kSoPin on
            // the token refuses it as an incorrect PIN.
            EXPECT_EQ(outcomeOf([&] { impl().formatToken(slot, options); }), c.outcome);
            auto fields = soft().token(slot);
            EXPECT_EQ(fields["label"], c.label);
            EXPECT_EQ(fields["userpin"], c.userPin);
            // The administrator PIN on the token is the same after formatting in every case.
            EXPECT_EQ(fields["sopin"], c.tokenSoPin);
            // The data object is gone exactly when formatting succeeded.
            EXPECT_EQ(soft().objects(slot).empty(), c.outcome == 0);
        });
    }
}

}  // namespace
}  // namespace impltest
