// Signing, verification and authentication requests: the options as they come out in the signed
// message, and the verification options as they decide the answer.
#include <gmock/gmock.h>

#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "Hex.h"
#include "Util.h"
#include "impl_fixture.h"

namespace impltest {
namespace {

using softtoken::testing::Bytes;
using Texts = std::vector<std::string>;

// What a signed message is made of.
struct Signed {
    // An attached message has its content embedded, and parseSigned fills content only in that
    // case.
    bool detached = false;
    int certificates = 0;
    int signers = 0;
    bool signedAttributes = false;  // of the first signer
    int digest = NID_undef;         // of the first signer
    std::string content;            // embedded
};

// The Base64 text is decoded to DER and the CMS structure is read. Text that is not CMS adds a
// failure and returns the default fields, which the case then compares against.
Signed parseSigned(const std::string& text) {
    Signed made;
    const Bytes der = Base64::decode<Bytes>(text);
    const unsigned char* in = der.data();
    // d2i advances in past the parsed bytes, so a local pointer is passed and der keeps its own
    // data.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size()));
    if (!cms) {
        ADD_FAILURE() << "not a CMS message:\n" << text;
        return made;
    }
    made.detached = CMS_is_detached(cms) == 1;
    // CMS_get1_certs returns a new stack that is freed with its certificates right after counting,
    // and a null stack counts as 0.
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    made.certificates = certificates ? sk_X509_num(certificates) : 0;
    sk_X509_pop_free(certificates, X509_free);
    // The signer stack is borrowed from cms and is released together with it at the end.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    made.signers = sk_CMS_SignerInfo_num(signers);
    if (made.signers > 0) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        // Any signed attribute sets this field; only their presence is recorded, not which ones
        // they are.
        made.signedAttributes = CMS_signed_get_attr_count(signer) > 0;
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
        // The first signer's digest algorithm OID is turned into a NID so it can be compared with
        // the NID_ constants.
        made.digest = OBJ_obj2nid(digest->algorithm);
    }
    // Content is read only when both the pointer and the string it points to exist; otherwise
    // content stays empty, as for a detached message.
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    if (content && *content)
        made.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                            static_cast<size_t>(ASN1_STRING_length(*content)));
    // Freeing cms also releases the signer stack and the content read through it.
    CMS_ContentInfo_free(cms);
    return made;
}

class SigningRequestsTest : public ImplTest {
protected:
    void SetUp() override {
        ImplTest::SetUp();
        loginImpl();
        // A GOST pair with default options is certified, and its certificate text is kept for the
        // verification case that supplies the signer's certificate.
        gostCertificate = certify(impl().generateKeyPair(slot, boost::none, "", {}));
        gostHandle = impl().importCertificate(slot, gostCertificate, 1);
        // An RSA pair is certified too; each test picks the GOST or the RSA signing key by these
        // handles.
        rsaHandle = impl().importCertificate(
            slot, certify(impl().generateKeyPair(slot, boost::none, "", {{"publicKeyAlgorithm", 8}})), 1);
    }

    // A self-signed authority of the software test key, the issuer of the fixture's certificates.
    static std::string authority() {
        // It is signed with the same software test key that issues the fixture's certificates, so
        // a chain from them ends at this certificate.
        objtest::CertSpec wanted;
        wanted.subject = {{"CN", "Core Test CA"}};
        wanted.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "keyCertSign,cRLSign"}};
        return objtest::pem(objtest::makeCertificate(wanted).get());
    }

    std::string gostCertificate, gostHandle, rsaHandle;
};

// The text that is signed, and also the data given to detached verification.
const std::string content = "Signed content";
// An expected outcome: any error code of the core's.
constexpr int kAnyCoreError = -2;

TEST_F(SigningRequestsTest, SigningOptions) {
    // A first GOST message, used later as the CMS option to be co-signed.
    const std::string gostMessage = impl().sign(slot, gostHandle, content, 0, {});
    // A 32-byte value given with data format 2 in the "a given hash" case, and a 32-byte value is
    // the size of this hash.
    const Bytes hashBytes(32, 0x5A);
    const std::string hash32 = toHex(hashBytes.begin(), hashBytes.end());
    // By default a message is attached, carries one certificate (the signer's) and one signer, has
    // no signed attributes, uses the GOST R 34.11-94 digest and embeds the content.
    const Signed byDefault = {false, 1, 1, false, NID_id_GostR3411_94, content};
    // The helper copies the defaults and applies one change, so each case states only what differs
    // from them.
    const auto with = [&byDefault](const std::function<void(Signed&)>& change) {
        Signed made = byDefault;
        change(made);
        return made;
    };
    const struct {
        const char* name;
        bool rsa;
        std::string data;
        unsigned long format;
        FB::VariantMap options;
        Signed made;
        bool tokenDigest;
    } cases[] = {
        {"defaults", false, content, 0, {}, byDefault, false},
        {"unknown keys ignored", false, content, 0, {{"other", FB::VariantMap{}}}, byDefault, false},
        {"detached by the text \"yes\"",
         false,
         content,
         0,
         {{"detached", "yes"}},
         with([](Signed& s) {
             s.detached = true;
             s.content.clear();
         }),
         false},
        {"without the signer's certificate",
         false,
         content,
         0,
         {{"addUserCertificate", false}},
         with([](Signed& s) { s.certificates = 0; }),
         false},
        {"with the signing time",
         false,
         content,
         0,
         {{"addSignTime", 1}},
         with([](Signed& s) { s.signedAttributes = true; }),
         false},
        {"hashed on the token", false, content, 0, {{"useHardwareHash", true}}, byDefault, true},
        {"Base64 data", false, base64Of(Bytes(content.begin(), content.end())), 1, {}, byDefault, false},
        {"a given hash",
         false,
         hash32,
         2,
         {{"detached", true}},
         with([](Signed& s) {
             s.detached = true;
             s.content.clear();
         }),
         false},
        {"co-signing", false, "", 0, {{"CMS", gostMessage}}, with([](Signed& s) { s.signers = 2; }), false},
        {"RSA with SHA-1",
         true,
         content,
         0,
         {{"rsaHashAlgorithm", 16}},
         with([](Signed& s) { s.digest = NID_sha1; }),
         false},
        {"RSA with SHA-256 as digits",
         true,
         content,
         0,
         {{"rsaHashAlgorithm", "32"}},
         with([](Signed& s) { s.digest = NID_sha256; }),
         false},
    };
    // Every signing is recorded through tokenCalls, so each case can also tell whether the token
    // hashed the data.
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            std::string message;
            const auto calls = tokenCalls([&] {
                // Only RSA cases use the RSA handle, with rsaHashAlgorithm 16 giving SHA-1 and
                // "32" giving SHA-256 in the expected digests.
                message = impl().sign(slot, c.rsa ? rsaHandle : gostHandle, c.data, c.format, options);
            });
            // The digest goes to the token only when useHardwareHash is set.
            EXPECT_EQ(hashedByToken(calls), c.tokenDigest);
            const Signed made = parseSigned(message);
            EXPECT_EQ(made.detached, c.made.detached);
            EXPECT_EQ(made.certificates, c.made.certificates);
            EXPECT_EQ(made.signers, c.made.signers);
            EXPECT_EQ(made.signedAttributes, c.made.signedAttributes);
            EXPECT_EQ(made.digest, c.made.digest);
            EXPECT_EQ(made.content, c.made.content);
        });
    }
}

TEST_F(SigningRequestsTest, SigningRefusals) {
    // A device id that is not on the token, used where a refusal must come before the device is
    // looked up.
    const unsigned long unknown = slot + 5;
    const struct {
        const char* name;
        unsigned long device;
        bool rsa;
        unsigned long format;
        FB::VariantMap options;
        int outcome;
    } cases[] = {
        // Refused before any option is read.
        {"data format 3", slot, false, 3, {{"detached", FB::VariantMap{}}}, KL_PC_BAD_PARAMS},
        // Refused before the core looks the device up.
        {"hash 3", unknown, false, 0, {{"rsaHashAlgorithm", 3}}, KL_PC_BAD_PARAMS},
        {"a GOST hash for RSA (refused by the core)",
         slot,
         true,
         0,
         {{"rsaHashAlgorithm", 2}},
         KL_PC_BAD_PARAMS},
        {"a hash for GOST (refused by the core)",
         slot,
         false,
         0,
         {{"rsaHashAlgorithm", 16}},
         KL_PC_BAD_PARAMS},
        {"RSA without a hash (refused by the core)", slot, true, 0, {}, KL_PC_BAD_PARAMS},
        {"flag not convertible", slot, false, 0, {{"detached", FB::VariantMap{}}}, kBadCast},
        {"message not a text", slot, false, 0, {{"CMS", FB::VariantMap{}}}, kBadCast},
        {"hash not a number", slot, true, 0, {{"rsaHashAlgorithm", "sha1"}}, kBadCast},
    };
    // Only the outcome is checked, because a refused signing returns no message to parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] {
                      impl().sign(c.device, c.rsa ? rsaHandle : gostHandle, content, c.format, c.options);
                  }),
                  c.outcome);
    }
}

TEST_F(SigningRequestsTest, VerificationOptions) {
    // The attached, detached and certificate-less messages are each signed once and shared by all
    // the cases below.
    const std::string attached = impl().sign(slot, gostHandle, content, 0, {});
    const std::string detached = impl().sign(slot, gostHandle, content, 0, {{"detached", true}});
    const std::string withoutCertificate =
        impl().sign(slot, gostHandle, content, 0, {{"addUserCertificate", false}});
    const std::string contentBase64 = base64Of(Bytes(content.begin(), content.end()));
    // noChain turns the chain check off, and plus adds more keys to those options.
    const FB::VariantMap noChain = {{"verifyCertificate", false}};
    const auto plus = [&noChain](const FB::VariantMap& more) {
        FB::VariantMap options = noChain;
        options.insert(more.begin(), more.end());
        return options;
    };
    const struct {
        const char* name;
        std::string cms;
        FB::VariantMap options;
        int outcome;
        bool verified;
        // It defaults to false, so only the hardware-hash case sets it.
        bool tokenDigest = false;
    } cases[] = {
        {"the chain with the given authority", attached, {{"CA", Texts{authority()}}}, 0, true},
        {"the chain checked by default, no authority", attached, {}, kAnyCoreError, false},
        {"no chain check", attached, noChain, 0, true},
        {"no chain check by the text \"no\", an empty certificate list",
         attached,
         {{"verifyCertificate", "no"}, {"certificates", Texts{}}},
         0,
         true},
        {"detached with its content", detached, plus({{"data", content}}), 0, true},
        {"detached with other content", detached, plus({{"data", "Other content"}}), 0, false},
        {"detached with Base64 content", detached, plus({{"data", contentBase64}, {"base64", 1}}), 0, true},
        {"the signer's certificate given", withoutCertificate,
         plus({{"certificates", Texts{gostCertificate}}}), 0, true},
        {"hashed on the token", attached, plus({{"useHardwareHash", true}}), 0, true, true},
        {"authorities given as one text", attached, {{"CA", authority()}}, kBadCast, false},
        {"flag not convertible", attached, {{"verifyCertificate", FB::VariantMap{}}}, kBadCast, false},
    };
    for (const auto& c : cases) {
        bothForms(c.name, c.options, [&](const FB::VariantMap& options) {
            bool verified = false;
            int outcome = 0;
            // outcomeOf runs inside tokenCalls, so a refused verification is still recorded, and
            // verified stays false when the call raises.
            const auto calls = tokenCalls(
                [&] { outcome = outcomeOf([&] { verified = impl().verify(slot, c.cms, options); }); });
            EXPECT_EQ(hashedByToken(calls), c.tokenDigest);
            // kAnyCoreError accepts any positive code, because the exact code for a failing chain
            // is left to the core.
            if (c.outcome == kAnyCoreError)
                EXPECT_GT(outcome, 0);
            else
                EXPECT_EQ(outcome, c.outcome);
            // A call that returns can still answer false, as with other content for a detached
            // message.
            EXPECT_EQ(verified, c.verified);
        });
    }
}

TEST_F(SigningRequestsTest, Authentication) {
    // The signed content starts with the given text, followed by 95 more bytes that the request
    // adds.
    const Signed made = parseSigned(impl().authenticate(slot, gostHandle, "abc"));
    EXPECT_EQ(made.content.substr(0, 3), "abc");
    EXPECT_EQ(made.content.size(), 3u + 95u);
    EXPECT_FALSE(made.detached);
    // An empty text is refused with bad parameters.
    EXPECT_EQ(outcomeOf([&] { impl().authenticate(slot, gostHandle, ""); }), KL_PC_BAD_PARAMS);
}

}  // namespace
}  // namespace impltest
