// Texts that go on as C strings, to the token or into a certificate request,
// are refused when they hold a NUL, which would cut them there: nothing is
// sent and the token is unchanged. The same text without the NUL goes through.
#include <functional>
#include <map>
#include <string>

#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

// The texts of a certificate request; each case puts a NUL into one of them.
struct RequestTexts {
    std::string type = "CN";
    std::string value = "Requester";
    std::string usage = "digitalSignature";
    std::string purpose = "clientAuth";
    std::string policy = "1.2.3.4";
    std::string tool = "Signing tool";
    std::string extension = "1.2.3.5";
    std::string attribute = "1.2.3.6";
};

class NulTextsTest : public CoreTest {
protected:
    // What the token says about itself and every attribute of its objects, as text.
    std::string tokenState() {
        std::string state;
        for (const auto& field : soft().token(slot)) state += field.first + "=" + field.second + "\n";
        for (const auto& object : soft().objects(slot)) {
            state += "object " + std::to_string(object.handle) + "\n";
            for (const auto& attribute : object.attributes)
                state += std::to_string(attribute.first) + "=" + softtoken::testing::toHex(attribute.second) +
                         "\n";
        }
        return state;
    }

    // A request for the key whose texts are the defaults but for the one the field names.
    std::function<void(const std::string&)> requestWith(std::string RequestTexts::*field) {
        return [this, field](const std::string& text) {
            RequestTexts t;
            t.*field = text;
            first().createPkcs10(slot, keyId, {{{"rdn", t.type}, {"value", t.value}}},
                                 {{"keyUsage", {false, {t.usage}}},
                                  {"extKeyUsage", {false, {t.purpose}}},
                                  {"certificatePolicies", {false, {t.policy}}}},
                                 SubjectSignTool(false, t.tool), B::HASH_TYPE_GOST3411_12_256,
                                 {{t.extension, {false, {0x05, 0x00}}}},
                                 {{t.attribute, {{0x06, 0x03, 0x2A, 0x03, 0x04}}}});
        };
    }

    std::string keyId;
};

TEST_F(NulTextsTest, AreRefusedBeforeTheTokenIsAsked) {
    login(first());
    keyId = generate(first(), keyKinds[1]);
    const std::map<std::string, std::string> formatted = {
        {"adminPin", kSoPin}, {"newUserPin", kUserPin}, {"label", "Formatted"}};
    const auto formatWith = [&](const char* option) {
        return [&, option](const std::string& text) {
            std::map<std::string, std::string> options = formatted;
            options[option] = text;
            first().formatToken(slot, options);
        };
    };

    // The second core has no login wish, so its PIN operations find the token logged out.
    const struct {
        const char* name;
        const char* function;  // the token call that carries the text
        std::function<void(const std::string&)> call;
        std::string text;
    } cases[] = {
        {"initPin, administrator PIN", "C_Login",
         [&](const std::string& text) { second().initPin(slot, text, kUserPin); }, kSoPin},
        {"initPin, new user PIN", "C_Login",
         [&](const std::string& text) { second().initPin(slot, kSoPin, text); }, kUserPin},
        {"unblockUserPin", "C_Login", [&](const std::string& text) { second().unblockUserPin(slot, text); },
         kSoPin},
        {"changePin, old PIN", "C_Login",
         [&](const std::string& text) { second().changePin(slot, text, kUserPin); }, kUserPin},
        {"changePin, new PIN", "C_Login",
         [&](const std::string& text) { second().changePin(slot, kUserPin, text); }, kUserPin},
        {"login", "C_Login",
         [&](const std::string& text) {
             second().login(slot, text);
             second().logout(slot);
         },
         kUserPin},
        {"setKeyLabel", "C_SetAttributeValue",
         [&](const std::string& text) { first().setKeyLabel(slot, keyId, text); }, "label"},
        {"generateKeyPair, marker", "C_GenerateKeyPair",
         [&](const std::string& text) { generate(first(), keyKinds[1], text); }, "marker"},
        {"createPkcs10, subject type", "C_Sign", requestWith(&RequestTexts::type), RequestTexts().type},
        {"createPkcs10, subject value", "C_Sign", requestWith(&RequestTexts::value), RequestTexts().value},
        {"createPkcs10, key usage", "C_Sign", requestWith(&RequestTexts::usage), RequestTexts().usage},
        {"createPkcs10, extended key usage", "C_Sign", requestWith(&RequestTexts::purpose),
         RequestTexts().purpose},
        {"createPkcs10, policy", "C_Sign", requestWith(&RequestTexts::policy), RequestTexts().policy},
        {"createPkcs10, signing tool", "C_Sign", requestWith(&RequestTexts::tool), RequestTexts().tool},
        {"createPkcs10, custom extension", "C_Sign", requestWith(&RequestTexts::extension),
         RequestTexts().extension},
        {"createPkcs10, custom attribute", "C_Sign", requestWith(&RequestTexts::attribute),
         RequestTexts().attribute},
        // Formatting empties the token: these come last.
        {"formatToken, administrator PIN", "EX_Format", formatWith("adminPin"), kSoPin},
        {"formatToken, new user PIN", "EX_Format", formatWith("newUserPin"), kUserPin},
        {"formatToken, label", "EX_Format", formatWith("label"), "Formatted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tokenState();
        const auto refused = tokenCalls([&] {
            EXPECT_EQ(badParamsComment([&] { c.call(c.text + std::string("\0zz", 3)); }),
                      "Text holds a NUL character");
        });
        EXPECT_FALSE(called(refused, c.function));
        EXPECT_EQ(tokenState(), before);

        EXPECT_TRUE(called(tokenCalls([&] { EXPECT_NO_THROW(c.call(c.text)); }), c.function));
    }

    // The text is looked at where it is first used: the errors before that come first.
    const std::string nul("a\0b", 3);
    keyId = "0b:ad";
    // Formatting logged the token out.
    login(first());
    EXPECT_EQ(errorCodeOf([&] { first().setKeyLabel(slot, keyId, nul); }), KL_PC_KEY_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { requestWith (&RequestTexts::value)(nul); }), KL_PC_KEY_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { first().login(slot, nul); }), KL_PC_ALREADY_LOGGED_IN);
    EXPECT_EQ(errorCodeOf([&] { second().setKeyLabel(slot, keyId, nul); }), KL_PC_USER_NOT_LOGGED_IN);
}

}  // namespace
}  // namespace coretest
