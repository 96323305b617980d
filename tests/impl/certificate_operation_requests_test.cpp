// Certificate operation requests: the certificate object pages read, the selector of the
// certificate information, and the operations passed through.
#include <gmock/gmock.h>

#include <functional>

#include <openssl/obj_mac.h>

#include "impl_fixture.h"

namespace impltest {
namespace {

using Kind = FB::variant::Kind;
using objtest::CertSpec;

const char* const signToolOid = "1.2.643.100.111";

// Fixture for these cases: each one starts from the base setup and then a login on the fixture's
// slot, so key generation and token storage below run in a logged-in session.
class CertificateOperationRequestsTest : public ImplTest {
protected:
    void SetUp() override {
        ImplTest::SetUp();
        loginImpl();
    }
};

TEST_F(CertificateOperationRequestsTest, CertificateObjectShapes) {
    const std::set<std::string> allKeys = {"issuer",        "subject", "serialNumber", "validNotBefore",
                                           "validNotAfter", "text",    "extensions"};
    // Returns the full key set minus the given names; for example, without({"extensions"}) leaves
    // the six keys other than "extensions".
    const auto without = [&allKeys](std::set<std::string> names) {
        std::set<std::string> keys = allKeys;
        for (const std::string& name : names) keys.erase(name);
        return keys;
    };
    // Each case edits a default certificate spec, then lists the exact top-level keys and
    // extension keys the parsed object must have. An empty extension set goes with a key set that
    // has no "extensions" entry.
    const struct {
        const char* name;
        std::function<void(CertSpec&)> adjust;
        std::set<std::string> keys;
        std::set<std::string> extensionKeys;
    } cases[] = {
        {"no extension of the four kinds",
         [](CertSpec& wanted) {
             // Basic constraints is not one of the four reported kinds, so the object carries no
             // "extensions" key at all rather than an empty one.
             wanted.extensions = {{NID_basic_constraints, "CA:FALSE"}};
         },
         without({"extensions"}),
         {}},
        {"all four extensions",
         [](CertSpec& wanted) {
             wanted.extensions = {{NID_key_usage, "digitalSignature,nonRepudiation"},
                                  {NID_ext_key_usage, "clientAuth,emailProtection"}};
             wanted.policies = {"1.2.3.4"};
             wanted.rawExtensions = {{signToolOid, utf8String("Signing tool 2.0")}};
         },
         allKeys,
         {"keyUsage", "extKeyUsage", "certificatePolicies", "subjectSignTool"}},
        {"the signing tool only",
         [](CertSpec& wanted) {
             wanted.rawExtensions = {{signToolOid, utf8String("Signing tool 2.0")}};
         },
         allKeys,
         {"subjectSignTool"}},
        {"an empty subject",
         [](CertSpec& wanted) { wanted.subject.clear(); },
         without({"subject", "extensions"}),
         {}},
    };
    int serial = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec wanted;
        // Each case gets its own serial: the first is "0A01", the next "0A02", and so on.
        wanted.serialHex = "0A0" + std::to_string(serial++);
        wanted.issuer = {{"CN", "Issuing CA"}, {"O", "Kalvern Tests"}};
        // The issuer is set before adjust runs, so every case shares the two issuer entries
        // checked below. The empty-subject case shows that an empty name drops its key instead of
        // giving an empty array.
        c.adjust(wanted);
        const std::string text = objtest::pem(objtest::makeCertificate(wanted).get());

        const FB::VariantMap object = impl().parseCertificateFromString(text);
        // The same text is also stored on the token under category 2. Both parse paths must give
        // an equal object, so they share one shaping of the result.
        EXPECT_EQ(keysOf(object), c.keys);
        // The same object for the certificate on the token.
        EXPECT_EQ(impl().parseCertificate(slot, store(text, 2)), object);

        const FB::VariantList issuer = object.at("issuer").cast<FB::VariantList>();
        ASSERT_EQ(issuer.size(), 2u);
        EXPECT_EQ(issuer[0], FB::variant(FB::VariantMap{{"rdn", "commonName"}, {"value", "Issuing CA"}}));
        EXPECT_EQ(issuer[1],
                  FB::variant(FB::VariantMap{{"rdn", "organizationName"}, {"value", "Kalvern Tests"}}));
        // The serial comes back as colon-separated hex bytes: "0A01" is expected as "0A:01".
        EXPECT_EQ(object.at("serialNumber"),
                  FB::variant(wanted.serialHex.substr(0, 2) + ":" + wanted.serialHex.substr(2)));
        // validNotBefore is rendered as a UTC text in ISO 8601 form ending in "Z".
        EXPECT_EQ(object.at("validNotBefore"), FB::variant("2020-01-01T00:00:00Z"));
        EXPECT_EQ(object.at("text").kind(), Kind::String);
        // Cases without extensions stop here, because object.at("extensions") would throw for
        // them.
        if (!c.keys.count("extensions")) continue;

        const FB::VariantMap extensions = object.at("extensions").cast<FB::VariantMap>();
        EXPECT_EQ(keysOf(extensions), c.extensionKeys);
        // The signing tool is one text, the others are arrays of texts.
        EXPECT_EQ(extensions.at("subjectSignTool"), FB::variant("Signing tool 2.0"));
        // keyUsage appears only in the all-four case, which also carries the policies and the
        // extended key usage, so those three lookups find their keys within this branch.
        if (extensions.count("keyUsage")) {
            EXPECT_EQ(extensions.at("keyUsage"),
                      FB::variant(std::vector<std::string>{"digitalSignature", "nonRepudiation"}));
            EXPECT_EQ(extensions.at("certificatePolicies"), FB::variant(std::vector<std::string>{"1.2.3.4"}));
            EXPECT_EQ(extensions.at("extKeyUsage").kind(), Kind::List);
        }
    }
}

TEST_F(CertificateOperationRequestsTest, CertificateInfoSelector) {
    CertSpec wanted;
    wanted.serialHex = "0C0FFEE0";
    const std::string handle = store(objtest::pem(objtest::makeCertificate(wanted).get()), 2);
    // Selector 0 yields the serial as colon-separated hex bytes: "0C0FFEE0" becomes "0C:0F:FE:E0".
    EXPECT_EQ(impl().getCertificateInfo(slot, handle, 0), FB::variant("0C:0F:FE:E0"));
    // Other selectors are refused before the device or the handle is looked at.
    for (const unsigned long selector : {1ul, (1ul << 32)}) {
        SCOPED_TRACE(selector);
        // The slot is unknown and the handle is empty, so getting bad-params instead of a lookup
        // error proves the selector check comes first.
        EXPECT_EQ(outcomeOf([&] { impl().getCertificateInfo(slot + 5, "", selector); }), KL_PC_BAD_PARAMS);
    }
}

TEST_F(CertificateOperationRequestsTest, PassThroughRequests) {
    const std::string keyId = impl().generateKeyPair(slot, boost::none, "", {});
    const std::string text = certify(keyId);
    // The certificate is imported under category 0, yet it is listed under category 1 below.
    const std::string handle = impl().importCertificate(slot, text, 0);
    EXPECT_THAT(impl().enumerateCertificates(slot, 1), ::testing::ElementsAre(handle));
    EXPECT_EQ(impl().getKeyByCertificate(slot, handle), keyId);
    EXPECT_EQ(impl().getCertificate(slot, handle), text);
    // After the delete, category 1 lists nothing, so the handle was the only certificate there.
    impl().deleteCertificate(slot, handle);
    EXPECT_THAT(impl().enumerateCertificates(slot, 1), ::testing::IsEmpty());

    // The category is passed on unchecked.
    EXPECT_THAT(impl().enumerateCertificates(slot, 5), ::testing::IsEmpty());
    EXPECT_EQ(outcomeOf([&] { impl().importCertificate(slot, text, 5); }), KL_PC_CERTIFICATE_CATEGORY_BAD);
}

}  // namespace
}  // namespace impltest
