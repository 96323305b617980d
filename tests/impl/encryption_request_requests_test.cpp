// Encryption, decryption and certificate-request requests: recipients and options as they
// reach the core, and the description of a request as it comes out in the signed request.
#include <gmock/gmock.h>

#include <map>

#include <openssl/bio.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "impl_fixture.h"

namespace impltest {
namespace {

using softtoken::testing::Bytes;
using Texts = std::vector<std::string>;

// What a signed request holds: its subject entries (long name, value), its signature
// algorithm and its extensions by dotted identifier (critical, value).
struct Request {
    // Entries in the order the name holds them, so order is part of every comparison.
    std::vector<std::pair<std::string, std::string>> subject;
    // Stays NID_undef when the text does not parse as a request.
    int signature = NID_undef;
    // Keyed by identifier, so the order of extensions does not matter but each identifier appears
    // once.
    std::map<std::string, std::pair<bool, Bytes>> extensions;
};

// On a parse failure this adds a non-fatal failure and returns an empty Request, so the caller's
// comparisons fail too instead of crashing.
Request parseRequest(const std::string& pem) {
    Request request;
    // A read-only memory BIO over the text; it is freed right after the read, since the request
    // object no longer needs it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!req) {
        ADD_FAILURE() << "not a request:\n" << pem;
        return request;
    }
    const X509_NAME* name = X509_REQ_get_subject_name(req);
    for (int k = 0; k < X509_NAME_entry_count(name); ++k) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, k);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // Keeps the long name (for example "commonName") and the raw bytes of the value with their
        // length, without any text conversion.
        request.subject.emplace_back(OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                 static_cast<size_t>(ASN1_STRING_length(value))));
    }
    request.signature = X509_REQ_get_signature_nid(req);
    // This returns a new stack, or null when the request has no extensions; the count is then -1,
    // so the loop is skipped and pop_free does nothing.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
    for (int k = 0; k < sk_X509_EXTENSION_num(extensions); ++k) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, k);
        char oid[80];
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        const unsigned char* bytes = ASN1_STRING_get0_data(value);
        // The value is the content of the extension's octet string, compared byte for byte with
        // the expected DER.
        request.extensions[oid] = {X509_EXTENSION_get_critical(extension) != 0,
                                   Bytes(bytes, bytes + ASN1_STRING_length(value))};
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(req);
    return request;
}

// Standard X.509 identifiers for key usage, extended key usage and certificate policies, matching
// the keys the parsed Request holds.
const char* const keyUsageOid = "2.5.29.15";
const char* const extKeyUsageOid = "2.5.29.37";
const char* const policiesOid = "2.5.29.32";
const char* const signToolOid = "1.2.643.100.111";
// Signing-tool text that the boolean form true puts into the request.
const char* const fixedSignTool = "СКЗИ \"КАЛВЕРН ЛУМ\"";

class EncryptionRequestRequestsTest : public ImplTest {
protected:
    void SetUp() override {
        ImplTest::SetUp();
        loginImpl();
    }

    // Generates a key pair with the given algorithm code and an empty label, and returns the new
    // key's id; codes 1, 2 and 8 are used below.
    std::string newKey(unsigned long algorithm) {
        return impl().generateKeyPair(slot, boost::none, "", {{"publicKeyAlgorithm", algorithm}});
    }
};

TEST_F(EncryptionRequestRequestsTest, CertificateRequestDescriptions) {
    const std::string gostKey = newKey(1);
    const FB::VariantList holder = {FB::VariantMap{{"rdn", "CN"}, {"value", "Holder"}}};
    const FB::VariantMap noExtensions;
    const Bytes customValue = {0x05, 0x00};
    const Bytes otherValue = {0x01, 0x01, 0xFF};
    const auto custom = [](const std::string& value, const FB::variant& critical) {
        return FB::VariantMap{{"oid", "1.2.3.4"}, {"value", value}, {"criticality", critical}};
    };
    typedef std::map<std::string, std::pair<bool, Bytes>> Extensions;
    // Boolean true adds the fixed signing tool and false adds nothing. The object form adds one
    // only from subjectSignTool. Of two custom extensions with one identifier only the first is
    // kept, with its text criticality read as true. Subject elements lacking rdn or value are
    // skipped, and dotted rdn identifiers are accepted.
    const struct {
        const char* name;
        FB::VariantList subject;
        FB::VariantMap extensions;
        FB::variant options;
        std::vector<std::pair<std::string, std::string>> subjectMade;
        Extensions extensionsMade;
    } cases[] = {
        {"boolean form, true",
         holder,
         noExtensions,
         true,
         {{"commonName", "Holder"}},
         {{signToolOid, {false, utf8String(fixedSignTool)}}}},
        {"boolean form, false", holder, noExtensions, false, {{"commonName", "Holder"}}, {}},
        {"object form without a signing tool",
         holder,
         noExtensions,
         FB::VariantMap{{"hashAlgorithm", 1}},
         {{"commonName", "Holder"}},
         {}},
        {"object form with a signing tool",
         holder,
         noExtensions,
         FB::VariantMap{{"hashAlgorithm", "1"}, {"subjectSignTool", "Tool 2.0"}},
         {{"commonName", "Holder"}},
         {{signToolOid, {false, utf8String("Tool 2.0")}}}},
        {"custom extensions, the first of one identifier counts",
         holder,
         noExtensions,
         FB::VariantMap{{"hashAlgorithm", 1},
                        {"customExtensions", FB::VariantList{custom(base64Of(customValue), "true"),
                                                             custom(base64Of(otherValue), false)}}},
         {{"commonName", "Holder"}},
         {{"1.2.3.4", {true, customValue}}}},
        {"standard extensions, never critical, an empty list adds none",
         holder,
         FB::VariantMap{{"keyUsage", Texts{"digitalSignature"}},
                        {"extKeyUsage", FB::VariantList{}},
                        {"certificatePolicies", Texts{"1.2.3.5"}},
                        {"other", 5}},
         false,
         {{"commonName", "Holder"}},
         {{keyUsageOid, {false, {0x03, 0x02, 0x07, 0x80}}},
          {policiesOid, {false, {0x30, 0x07, 0x30, 0x05, 0x06, 0x03, 0x2A, 0x03, 0x05}}}}},
        {"subject elements without both keys skipped",
         {FB::VariantMap{{"rdn", "O"}}, FB::VariantMap{{"rdn", "CN"}, {"value", "Holder"}},
          FB::VariantMap{{"value", "x"}}, FB::VariantMap{{"rdn", "2.5.4.10"}, {"value", "Kalvern Tests"}}},
         noExtensions,
         false,
         {{"commonName", "Holder"}, {"organizationName", "Kalvern Tests"}},
         {}},
    };
    for (const auto& c : cases) {
        for (const bool fromPage : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromPage ? ", as page objects" : ""));
            // With fromPage, each input is passed through page() and converted back, so page-side
            // arrays and objects must be read like plain ones.
            const FB::VariantList subject =
                fromPage ? page(c.subject).convert_cast<FB::VariantList>() : c.subject;
            const FB::VariantMap extensions =
                fromPage ? page(c.extensions).convert_cast<FB::VariantMap>() : c.extensions;
            const FB::variant options = fromPage ? page(c.options) : c.options;
            const Request made =
                parseRequest(impl().createPkcs10(slot, gostKey, subject, extensions, options));
            EXPECT_EQ(made.subject, c.subjectMade);
            // The key from newKey(1) signs every case with the same algorithm, whatever hash form
            // the options use.
            EXPECT_EQ(made.signature, NID_id_GostR3411_94_with_GostR3410_2001);
            Extensions expected = c.extensionsMade;
            // The extended key usage list was empty: only the others are there.
            EXPECT_EQ(made.extensions.count(extKeyUsageOid), 0u);
            // The whole map is compared, so an extra extension such as the "other" key fails the
            // case.
            EXPECT_EQ(made.extensions, expected);
        }
    }

    // The hash of the object form reaches the request's signature.
    const std::string key2012 = newKey(2);
    // Hash 2 with the key from newKey(2) gives the 2012 signature with a 256-bit digest, showing
    // the object-form hash reaches the signer.
    EXPECT_EQ(parseRequest(impl().createPkcs10(slot, key2012, holder, noExtensions,
                                               FB::VariantMap{{"hashAlgorithm", 2}}))
                  .signature,
              NID_id_tc26_signwithdigest_gost3410_2012_256);
}

TEST_F(EncryptionRequestRequestsTest, CertificateRequestRefusals) {
    const std::string gostKey = newKey(1);
    const std::string key2012 = newKey(2);
    const FB::VariantList holder = {FB::VariantMap{{"rdn", "CN"}, {"value", "Holder"}}};
    const FB::VariantMap noExtensions;
    const FB::VariantMap withHash = {{"hashAlgorithm", 1}};
    const auto customOptions = [](const FB::variant& custom) {
        return FB::VariantMap{{"hashAlgorithm", 1}, {"customExtensions", custom}};
    };
    // Each row is expected to stop with the given outcome; kBadCast marks a value that does not
    // convert to the required array, object or text.
    const struct {
        const char* name;
        std::string keyId;
        FB::VariantList subject;
        FB::VariantMap extensions;
        FB::variant options;
        int outcome;
    } cases[] = {
        {"object options without a hash", gostKey, holder, noExtensions, FB::VariantMap{}, KL_PC_BAD_PARAMS},
        {"options a number", gostKey, holder, noExtensions, 1, kBadCast},
        {"hash 3", gostKey, holder, noExtensions, FB::VariantMap{{"hashAlgorithm", 3}}, KL_PC_BAD_PARAMS},
        {"boolean form for a 2012 key (the core's hash check)", key2012, holder, noExtensions, true,
         KL_PC_BAD_PARAMS},
        {"custom extension without criticality", gostKey, holder, noExtensions,
         customOptions(FB::VariantList{FB::VariantMap{{"oid", "1.2.3.4"}, {"value", "BQA="}}}),
         KL_PC_BAD_PARAMS},
        {"custom extension value not Base64", gostKey, holder, noExtensions,
         customOptions(FB::VariantList{
             FB::VariantMap{{"oid", "1.2.3.4"}, {"value", "not base64!"}, {"criticality", false}}}),
         KL_PC_BASE64_DECODE_FAILED},
        {"custom extensions not an array", gostKey, holder, noExtensions, customOptions(5), kBadCast},
        {"custom extension not an object", gostKey, holder, noExtensions, customOptions(FB::VariantList{5}),
         kBadCast},
        {"an extension list given as a text", gostKey, holder,
         FB::VariantMap{{"keyUsage", "digitalSignature"}}, withHash, kBadCast},
        {"a subject element not an object", gostKey, FB::VariantList{5}, noExtensions, withHash, kBadCast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { impl().createPkcs10(slot, c.keyId, c.subject, c.extensions, c.options); }),
                  c.outcome);
    }
    // Every subject element skipped: the core's builder refuses the empty name.
    EXPECT_NE(outcomeOf([&] {
                  impl().createPkcs10(slot, gostKey, {FB::VariantMap{{"rdn", "CN"}}}, noExtensions, withHash);
              }),
              0);
}

TEST_F(EncryptionRequestRequestsTest, EncryptionOptionsAndRecipients) {
    const std::string gostKey = newKey(1);
    const std::string gostCertificate = certify(gostKey);
    const std::string rsaKey = newKey(8);
    const std::string rsaCertificate = certify(rsaKey);
    const std::string content = "The content\n";
    // Base64 of the content, for the row whose "base64" option asks for the input to be decoded
    // first.
    const std::string contentBase64 = base64Of(Bytes(content.begin(), content.end()));

    // Each row gives the recipients as one text or an array, the data and options, the key that
    // must decrypt the message, and the expected outcome.
    const struct {
        const char* name;
        FB::variant recipients;
        std::string data;
        FB::VariantMap options;
        std::string keyId;  // decrypts the message
        int outcome;
    } cases[] = {
        {"one certificate text", gostCertificate, content, {}, gostKey, 0},
        {"an array of certificate texts", FB::VariantList{gostCertificate}, content, {}, gostKey, 0},
        {"Base64 content", gostCertificate, contentBase64, {{"base64", "true"}}, gostKey, 0},
        {"content as it is", gostCertificate, content, {{"base64", "no"}}, gostKey, 0},
        {"RSA with AES-256", rsaCertificate, content, {{"cipherAlgorithm", 16}}, rsaKey, 0},
        {"RSA with Triple DES as digits",
         FB::VariantList{rsaCertificate},
         content,
         {{"cipherAlgorithm", "1"}},
         rsaKey,
         0},
        // Refused here before the recipients are read, which would not convert.
        {"cipher 3", 5, content, {{"cipherAlgorithm", 3}}, "", KL_PC_BAD_PARAMS},
        {"cipher 32 for RSA (refused by the core)",
         rsaCertificate,
         content,
         {{"cipherAlgorithm", 32}},
         "",
         KL_PC_BAD_PARAMS},
        {"a cipher for GOST (refused by the core)",
         gostCertificate,
         content,
         {{"cipherAlgorithm", 4}},
         "",
         KL_PC_BAD_PARAMS},
        {"recipients a number", 5, content, {}, "", kBadCast},
        {"a recipient not a text", FB::VariantList{FB::VariantMap{}}, content, {}, "", kBadCast},
        {"flag not convertible", gostCertificate, content, {{"base64", FB::VariantMap{}}}, "", kBadCast},
    };
    for (const auto& c : cases) {
        for (const bool fromPage : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromPage ? ", as page objects" : ""));
            const FB::variant recipients = fromPage ? page(c.recipients) : c.recipients;
            const FB::VariantMap options =
                fromPage ? page(c.options).convert_cast<FB::VariantMap>() : c.options;
            std::string message;
            ASSERT_EQ(outcomeOf([&] { message = impl().cmsEncrypt(slot, "", recipients, c.data, options); }),
                      c.outcome);
            // Refused rows have nothing to decrypt.
            if (c.outcome != 0) continue;
            // Decryption reads no option, whatever the object holds.
            EXPECT_EQ(impl().cmsDecrypt(slot, c.keyId, message, {{"base64", FB::VariantMap{}}}), content);
        }
    }
}

}  // namespace
}  // namespace impltest
