// The certificate request builder with a software key: subject entries and
// their limits, extensions, attributes, signing and the PEM form.
#include <functional>
#include <set>

#include <boost/make_shared.hpp>

#include "Pkcs10Request.h"
#include "object_test_support.h"

using namespace objtest;

namespace {

// A key whose OpenSSL object is a software key; counts its uses.
class SoftwareKey : public PrivateKeyBase {
public:
    std::string getLabel() override { return ""; }
    std::string getId() const override { return ""; }
    void setLabel(const std::string&) override {}
    EVP_PKEY* getEvpPkey() override {
        ++uses;
        return softwareKey();
    }
    PKCS11_key_st* pkcs11Key() const override { return nullptr; }
    bool needVisualization() const override { return false; }
    int uses = 0;
};

// The request is signed with SHA-256 and a fresh software key, then encoded as PEM and parsed back
// with OpenSSL. This checks the encoded form rather than the builder's state.
Openssl::Ptr<X509_REQ> signedRequest(Pkcs10Request& builder) {
    builder.sign(boost::make_shared<SoftwareKey>(), NID_sha256);
    const std::string text = builder.encode(Pkcs10RequestBase::ENCODING_PEM);
    // The memory BIO only views the text, so the text must outlive the read; it is freed right
    // after.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Openssl::Ptr<X509_REQ> request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_NE(request, nullptr) << text;
    return request;
}

// One CN entry is added before the caller's additions, because signing with an empty subject is
// refused.
Openssl::Ptr<X509_REQ> requestWith(const std::function<void(Pkcs10Request&)>& fill) {
    Pkcs10Request builder(nullptr);
    builder.addSubjectEntry("CN", "Subject");
    fill(builder);
    return signedRequest(builder);
}

// The extensions of the request's extension-request attribute.
std::vector<X509_EXTENSION*> extensionsOf(X509_REQ* request, STACK_OF(X509_EXTENSION) * *holder) {
    *holder = X509_REQ_get_extensions(request);
    // The pointers belong to *holder. They stay valid only until the caller frees it with
    // sk_X509_EXTENSION_pop_free.
    std::vector<X509_EXTENSION*> list;
    for (int k = 0; k < sk_X509_EXTENSION_num(*holder); ++k)
        list.push_back(sk_X509_EXTENSION_value(*holder, k));
    return list;
}

std::string repeat(const std::string& unit, size_t count) {
    std::string text;
    for (size_t k = 0; k < count; ++k) text += unit;
    return text;
}

// Which exception type, if any, addSubjectEntry is expected to raise.
enum class Outcome { Accepted, BadParams, Asn1Error, Openssl };

TEST(Pkcs10Subject, EntryLimitsAndCharacterRules) {
    struct Case {
        const char* name;
        std::string type;
        std::string value;
        Outcome outcome;
        int stringType;  // of the stored entry when accepted
    };
    // Limits: CN 255, O 1024, emailAddress 255 and ASCII only, INN 12 digits, OU 64. They count
    // characters, not bytes, so 255 "Ж" (510 bytes of UTF-8) pass. A non-digit INN raises an ASN.1
    // error, while an over-long one raises an OpenSSL error.
    const std::vector<Case> cases = {
        {"commonName of 255", "CN", repeat("a", 255), Outcome::Accepted, V_ASN1_UTF8STRING},
        {"commonName of 256", "commonName", repeat("a", 256), Outcome::Openssl, 0},
        {"255 Cyrillic characters", "CN", repeat("Ж", 255), Outcome::Accepted, V_ASN1_UTF8STRING},
        {"organizationName of 1024", "O", repeat("o", 1024), Outcome::Accepted, V_ASN1_UTF8STRING},
        {"organizationName of 1025", "O", repeat("o", 1025), Outcome::Openssl, 0},
        {"emailAddress of 255", "emailAddress", repeat("e", 255), Outcome::Accepted, V_ASN1_IA5STRING},
        {"emailAddress of 256", "emailAddress", repeat("e", 256), Outcome::Openssl, 0},
        {"non-ASCII emailAddress", "emailAddress", "ж@example.org", Outcome::Openssl, 0},
        {"INN of 12 digits", "INN", "123456789012", Outcome::Accepted, V_ASN1_NUMERICSTRING},
        {"INN by identifier", "1.2.643.3.131.1.1", "1234", Outcome::Accepted, V_ASN1_NUMERICSTRING},
        {"INN with a space", "INN", "123 456", Outcome::Asn1Error, 0},
        {"INN of 13 digits", "INN", "1234567890123", Outcome::Openssl, 0},
        {"organizationalUnitName of 65", "OU", repeat("u", 65), Outcome::Openssl, 0},
        {"organizationalUnitName of 64", "OU", repeat("u", 64), Outcome::Accepted, V_ASN1_UTF8STRING},
        {"empty type", "", "x", Outcome::BadParams, 0},
        {"empty value", "CN", "", Outcome::BadParams, 0},
        {"unknown type", "noSuchAttribute", "x", Outcome::BadParams, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs10Request builder(nullptr);
        try {
            builder.addSubjectEntry(c.type, c.value);
            // ASSERT inside the try stops the test when a case expected to fail is accepted.
            ASSERT_EQ(c.outcome, Outcome::Accepted);
        } catch (const BadParamsException&) {
            EXPECT_EQ(c.outcome, Outcome::BadParams);
            continue;
        } catch (const Asn1ErrorException&) {
            EXPECT_EQ(c.outcome, Outcome::Asn1Error);
            continue;
        } catch (const OpensslException&) {
            EXPECT_EQ(c.outcome, Outcome::Openssl);
            continue;
        }
        const Openssl::Ptr<X509_REQ> request = signedRequest(builder);
        X509_NAME* subject = X509_REQ_get_subject_name(request.get());
        // Exactly one entry must be stored, with the expected ASN.1 string type and its value
        // bytes unchanged.
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
        EXPECT_EQ(ASN1_STRING_type(data), c.stringType);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
            c.value);
    }
}

TEST(Pkcs10Subject, EntriesKeepTheirOrderAndARefusedEntryChangesNothing) {
    Pkcs10Request builder(nullptr);
    builder.addSubjectEntry("C", "RU");
    // The refused INN must leave no trace: the request ends with exactly C then CN.
    EXPECT_THROW(builder.addSubjectEntry("INN", "12a"), Asn1ErrorException);
    builder.addSubjectEntry("CN", "Name");
    const Openssl::Ptr<X509_REQ> request = signedRequest(builder);
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_countryName);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))), NID_commonName);
    // The signature must verify with the software key's public half.
    EXPECT_EQ(X509_REQ_verify(request.get(), softwareKey()), 1);
}

TEST(Pkcs10Extensions, KeyUsagesAndPolicies) {
    STACK_OF(X509_EXTENSION)* holder = nullptr;
    const Openssl::Ptr<X509_REQ> request = requestWith([](Pkcs10Request& builder) {
        builder.addKeyUsage({"digitalSignature", "keyEncipherment"}, true);
        builder.addExtKeyUsage({"emailProtection", "clientAuth", "1.3.6.1.5.5.7.3.2"}, false);
        builder.addCertificatePolicies({"1.2.3.4", "anyPolicy", "1.2.3.4"}, false);
    });
    const auto extensions = extensionsOf(request.get(), &holder);
    ASSERT_EQ(extensions.size(), 3u);

    // Extensions keep the order they were added in. Key usage is critical, with bits 0
    // (digitalSignature) and 2 (keyEncipherment) set and bit 1 clear.
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extensions[0])), NID_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(extensions[0]), 1);
    // X509V3_EXT_d2i returns a newly decoded object, which is freed after the checks.
    auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(extensions[0]));
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 0));
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 2));
    EXPECT_FALSE(ASN1_BIT_STRING_get_bit(usage, 1));
    ASN1_BIT_STRING_free(usage);

    // The dotted form of clientAuth is dropped; the rest comes sorted.
    EXPECT_EQ(X509_EXTENSION_get_critical(extensions[1]), 0);
    auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extensions[1]));
    ASSERT_EQ(sk_ASN1_OBJECT_num(purposes), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, 0)), NID_client_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, 1)), NID_email_protect);
    sk_ASN1_OBJECT_pop_free(purposes, ASN1_OBJECT_free);

    auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(extensions[2]));
    // Policies keep their order and duplicates (the first and third are equal), and they carry no
    // qualifiers.
    ASSERT_EQ(sk_POLICYINFO_num(policies), 3);
    EXPECT_EQ(OBJ_obj2nid(sk_POLICYINFO_value(policies, 1)->policyid), NID_any_policy);
    EXPECT_EQ(OBJ_cmp(sk_POLICYINFO_value(policies, 0)->policyid, sk_POLICYINFO_value(policies, 2)->policyid),
              0);
    EXPECT_EQ(sk_POLICYINFO_value(policies, 0)->qualifiers, nullptr);
    sk_POLICYINFO_pop_free(policies, POLICYINFO_free);
    // Freeing the holder also frees the extensions that the list pointed to.
    sk_X509_EXTENSION_pop_free(holder, X509_EXTENSION_free);
}

TEST(Pkcs10Extensions, RefusedListsAndNames) {
    using Add = std::function<void(Pkcs10Request&)>;
    const std::vector<std::pair<const char*, Add>> badParams = {
        {"empty key usage", [](Pkcs10Request& b) { b.addKeyUsage({}, false); }},
        {"empty extended key usage", [](Pkcs10Request& b) { b.addExtKeyUsage({}, false); }},
        {"empty policies", [](Pkcs10Request& b) { b.addCertificatePolicies({}, false); }},
    };
    const std::vector<std::pair<const char*, Add>> opensslErrors = {
        {"unknown key usage",
         [](Pkcs10Request& b) {
             b.addKeyUsage({"digitalSignature", "noSuchUsage"}, false);
         }},
        {"unknown purpose", [](Pkcs10Request& b) { b.addExtKeyUsage({"noSuchPurpose"}, false); }},
        {"policy that is no identifier",
         [](Pkcs10Request& b) { b.addCertificatePolicies({"not an oid"}, false); }},
        {"custom extension by name",
         [](Pkcs10Request& b) {
             b.addCustomExtension("keyUsage", false, {0x03, 0x01, 0x00});
         }},
        {"attribute value that is no identifier",
         [](Pkcs10Request& b) {
             b.addCustomAttribute("1.2.3.4.77", {{0x02, 0x01, 0x05}});
         }},
        {"attribute value with bytes after the identifier",
         [](Pkcs10Request& b) {
             b.addCustomAttribute("1.2.3.4.77", {{0x06, 0x02, 0x2A, 0x03, 0x00}});
         }},
        {"attribute named by a text that is no identifier",
         [](Pkcs10Request& b) { b.addCustomAttribute("noSuchAttribute", {}); }},
        {"unknown digest", [](Pkcs10Request& b) { b.sign(boost::make_shared<SoftwareKey>(), 0x7FFF); }},
        {"object that is no digest",
         [](Pkcs10Request& b) { b.sign(boost::make_shared<SoftwareKey>(), NID_commonName); }},
    };
    // These builders have no subject entry, so empty lists are refused before anything else.
    for (const auto& c : badParams) {
        SCOPED_TRACE(c.first);
        Pkcs10Request builder(nullptr);
        EXPECT_THROW(c.second(builder), BadParamsException);
    }
    for (const auto& c : opensslErrors) {
        SCOPED_TRACE(c.first);
        Pkcs10Request builder(nullptr);
        // A subject entry is added so that the signing cases fail on their digest, not on an empty
        // subject.
        builder.addSubjectEntry("CN", "x");
        EXPECT_THROW(c.second(builder), OpensslException);
    }
}

TEST(Pkcs10Extensions, CustomExtensionKeepsItsBytes) {
    const std::vector<uint8_t> value = {0x04, 0x02, 0xCA, 0xFE};
    STACK_OF(X509_EXTENSION)* holder = nullptr;
    const Openssl::Ptr<X509_REQ> request = requestWith([&](Pkcs10Request& builder) {
        // The same identifier twice is kept twice. The criticality flag is kept, and an empty
        // value gives a zero-length extension.
        builder.addCustomExtension("1.2.3.4.5", true, value);
        builder.addCustomExtension("1.2.3.4.5", false, {});
    });
    const auto extensions = extensionsOf(request.get(), &holder);
    ASSERT_EQ(extensions.size(), 2u);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extensions[0]);
    EXPECT_EQ(std::vector<uint8_t>(ASN1_STRING_get0_data(data),
                                   ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)),
              value);
    EXPECT_EQ(X509_EXTENSION_get_critical(extensions[0]), 1);
    EXPECT_EQ(ASN1_STRING_length(X509_EXTENSION_get_data(extensions[1])), 0);
    sk_X509_EXTENSION_pop_free(holder, X509_EXTENSION_free);
}

TEST(Pkcs10Attributes, OneExtensionRequestBesideTheCustomAttributes) {
    const std::string fresh = "1.2.3.4.5.6.7.8.90";
    // The identifier must be unknown at the start. Adding it registers it for the whole process,
    // so this check depends on nothing earlier having used it.
    ASSERT_EQ(OBJ_txt2nid(fresh.c_str()), NID_undef);
    const std::vector<uint8_t> kc1 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x64, 0x71, 0x01};
    const std::vector<uint8_t> anyPolicy = {0x06, 0x04, 0x55, 0x1D, 0x20, 0x00};
    const Openssl::Ptr<X509_REQ> request = requestWith([&](Pkcs10Request& builder) {
        builder.addKeyUsage({"digitalSignature"}, false);
        builder.addCustomAttribute(fresh, {kc1, anyPolicy});
        builder.addCustomAttribute("2.5.4.72", {});
    });
    // The fresh identifier is now known to OpenSSL, for later builders too.
    const int freshNid = OBJ_txt2nid(fresh.c_str());
    EXPECT_NE(freshNid, NID_undef);

    // DER sorts the members of the attribute set, so they are found by object.
    ASSERT_EQ(X509_REQ_get_attr_count(request.get()), 3);
    // The extension request holds 1 value, the custom attribute 2, and the role attribute none.
    // The second search starting from the found index must fail, so each attribute occurs once.
    const std::vector<std::pair<int, int>> expected = {{NID_ext_req, 1}, {freshNid, 2}, {NID_role, 0}};
    for (const auto& attribute : expected) {
        const int index = X509_REQ_get_attr_by_NID(request.get(), attribute.first, -1);
        ASSERT_GE(index, 0) << attribute.first;
        EXPECT_EQ(X509_REQ_get_attr_by_NID(request.get(), attribute.first, index), -1);
        EXPECT_EQ(X509_ATTRIBUTE_count(X509_REQ_get_attr(request.get(), index)), attribute.second);
    }
    X509_ATTRIBUTE* custom =
        X509_REQ_get_attr(request.get(), X509_REQ_get_attr_by_NID(request.get(), freshNid, -1));
    std::set<std::string> identifiers;
    for (int k = 0; k < X509_ATTRIBUTE_count(custom); ++k) {
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(custom, k);
        ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_OBJECT);
        char text[80];
        // no_name set to 1 gives the dotted form, which is compared regardless of the DER sort
        // order.
        OBJ_obj2txt(text, sizeof text, value->value.object, 1);
        identifiers.insert(text);
    }
    EXPECT_EQ(identifiers, (std::set<std::string>{"1.2.643.100.113.1", "2.5.29.32.0"}));
}

TEST(Pkcs10Signing, RefusalsBeforeTheKeyIsUsed) {
    auto key = boost::make_shared<SoftwareKey>();
    Pkcs10Request empty(nullptr);
    // An empty subject is refused before the key is asked for its EVP object, so uses stays 0.
    EXPECT_THROW(empty.sign(key, NID_sha256), BadParamsException);
    EXPECT_EQ(key->uses, 0);

    Pkcs10Request withoutKey(nullptr);
    withoutKey.addSubjectEntry("CN", "x");
    EXPECT_THROW(withoutKey.sign(nullptr, NID_sha256), BadParamsException);

    Pkcs10Request builder(nullptr);
    builder.addSubjectEntry("CN", "x");
    builder.sign(key, NID_sha256);
    // Only the PEM encoding is accepted. Another value is refused even after a successful sign.
    EXPECT_THROW(builder.encode(static_cast<Pkcs10RequestBase::Encoding>(1)), BadParamsException);
}

TEST(Pkcs10Signing, PemFormAndSignature) {
    Pkcs10Request builder(nullptr);
    builder.addSubjectEntry("CN", "PEM");
    builder.sign(boost::make_shared<SoftwareKey>(), NID_sha256);
    const std::string text = builder.encode(Pkcs10RequestBase::ENCODING_PEM);
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    // "-----END CERTIFICATE REQUEST-----\n" is 34 characters long.
    EXPECT_EQ(text.substr(text.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
    // Each line is measured without its newline and may not exceed 64 characters.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 64u);

    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Openssl::Ptr<X509_REQ> request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    // Without extensions the builder adds no empty extension request, and version 0 means a
    // version 1 request.
    EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);  // no extensions, no attribute
    EXPECT_EQ(X509_REQ_verify(request.get(), softwareKey()), 1);
}

}  // namespace
