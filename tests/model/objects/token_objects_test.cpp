// Keys, certificates and requests on the software token, through the token
// registry and the device object as the core uses them.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <boost/exception/get_error_info.hpp>
#include <softtoken_fixture.h>

#include "Certificate.h"
#include "Crypto.h"
#include "Hex.h"
#include "PinCache.h"
#include "Pkcs10Request.h"
#include "PrivateKey.h"
#include "object_test_support.h"

using namespace objtest;

namespace {

// The user PIN of the software token; SetUp logs in with it, and every key operation in these
// tests relies on that session.
constexpr const char* kUserPin = "12345678";

// Fixture that links the software token's module into a temporary folder and builds a Crypto over
// that folder. It logs in to the token's only slot and makes that device current, so each test
// starts with an open session. device_ and slot_ are filled in here and used by every test.
class TokenObjectsTest : public softtoken::testing::SoftTokenTest {
protected:
    void SetUp() override {
        // The module is linked into moduleDir_ under this fixed file name, and moduleDir_ is the
        // path handed to Crypto on the next line.
        ASSERT_EQ(symlink(modulePath().c_str(), moduleDir_.file("libklpkcs11lum.dylib").c_str()), 0);
        crypto_.reset(new Crypto(Libp11Wrapper::instance(), &cache_, moduleDir_.path()));
        // The software token exposes exactly one slot; any other count stops the test before
        // device_ is set.
        const std::vector<unsigned long> ids = crypto_->enumerateDevices();
        ASSERT_EQ(ids.size(), 1u);
        slot_ = ids[0];
        // Login comes before useDevice, so the device is already logged in when crypto_ starts to
        // use it.
        device_ = crypto_->device(slot_, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
        device_->login(kUserPin);
        ASSERT_TRUE(crypto_->useDevice(device_));
        // Digests are made in software by default; RequestsOfEveryKeyKindVerifyOutside switches
        // this per round.
        crypto_->useHardwareHash(false);
    }

    // Crypto is released at the end of each test; device_ was obtained from it.
    void TearDown() override { crypto_.reset(); }

    // Makes a GOST R 34.10-2012 256-bit key pair with paramset "A" under the name "objects", which
    // enumerateKeys looks up. It returns the key id as hex text, the form that toHex gives of
    // CKA_ID.
    std::string generate(const std::map<std::string, bool>& options = {}) {
        return device_->generateKeyPair(std::string("A"), "objects", {},
                                        Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512,
                                        options);
    }

    // The token's objects of a class with the given id.
    std::vector<softtoken::testing::ObjectDump> objectsWithId(CK_OBJECT_CLASS objectClass,
                                                              const std::string& id) {
        // The id is hex text, so it is decoded to raw bytes before it is compared with CKA_ID.
        const auto idBytes = fromHex<softtoken::testing::Bytes>(id);
        // CKA_CLASS holds the class value's own bytes in host order, so the class is copied byte
        // for byte to compare with it.
        softtoken::testing::Bytes classBytes(sizeof objectClass);
        std::copy_n(reinterpret_cast<const unsigned char*>(&objectClass), sizeof objectClass,
                    classBytes.begin());
        std::vector<softtoken::testing::ObjectDump> found;
        // operator[] gives an empty value for an attribute the object lacks, so such an object
        // never matches the id or class.
        for (auto& object : soft().objects(slot_))
            if (object.attributes[CKA_ID] == idBytes && object.attributes[CKA_CLASS] == classBytes)
                found.push_back(object);
        return found;
    }

    softtoken::testing::TempFolder moduleDir_{"objects-module"};
    // Keeps no PINs, so the PIN comes only from the login in SetUp.
    EmptyPinCache cache_;
    std::unique_ptr<Crypto> crypto_;
    unsigned long slot_ = 0;
    Pkcs11DeviceBase* device_ = nullptr;
};

TEST(PrivateKeyRecord, NoRecordIsRefused) {
    // A PrivateKey needs its underlying records; two nulls are refused with BadParamsException.
    EXPECT_THROW(PrivateKey(nullptr, nullptr), BadParamsException);
}

TEST_F(TokenObjectsTest, KeyIdLabelAndOpenSslObject) {
    const std::string id = generate();
    const auto key = device_->key(id);
    EXPECT_EQ(key->getId(), id);
    const auto listed = device_->enumerateKeys("objects");
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());

    // generate sets no label, so a new key reads back empty.
    EXPECT_EQ(key->getLabel(), "");
    key->setLabel("abc");
    EXPECT_EQ(key->getLabel(), "abc");
    const auto privateKeys = objectsWithId(CKO_PRIVATE_KEY, id);
    ASSERT_EQ(privateKeys.size(), 1u);
    // The token stores the label with a trailing NUL, so "abc" is kept as 4 bytes.
    EXPECT_EQ(privateKeys[0].attributes.at(CKA_LABEL), (softtoken::testing::Bytes{'a', 'b', 'c', 0}));
    // setLabel changes only the private key object; a public key object with the same id keeps its
    // own label.
    for (auto& publicKey : objectsWithId(CKO_PUBLIC_KEY, id))
        EXPECT_NE(publicKey.attributes[CKA_LABEL], (softtoken::testing::Bytes{'a', 'b', 'c', 0}));

    EVP_PKEY* evpKey = key->getEvpPkey();
    EXPECT_NE(evpKey, nullptr);
    // A second call returns the same pointer, so the EVP_PKEY is kept by the key object and not
    // rebuilt.
    EXPECT_EQ(key->getEvpPkey(), evpKey);
    EXPECT_NE(key->pkcs11Key(), nullptr);
}

TEST_F(TokenObjectsTest, ConfirmationFlagFollowsKeyGeneration) {
    EXPECT_FALSE(device_->key(generate())->needVisualization());
    // The "needConfirm" option passed at generation is what needVisualization reports later.
    EXPECT_TRUE(device_->key(generate({{"needConfirm", true}}))->needVisualization());
}

TEST_F(TokenObjectsTest, TokenRefusalsRaiseTheTokensCode) {
    const auto key = device_->key(generate());
    struct Case {
        const char* function;
        CK_RV rv;
        std::function<void()> call;
        int code;
    };
    const std::vector<Case> cases = {
        {"C_SetAttributeValue", CKR_ATTRIBUTE_READ_ONLY, [&] { key->setLabel("refused"); },
         KL_PC_ATTRIBUTE_READ_ONLY},
        {"C_GetAttributeValue", CKR_DEVICE_ERROR, [&] { key->needVisualization(); }, KL_PC_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // The fault makes the named PKCS#11 function return rv; the refusal must come back as an
        // OpensslException carrying the matching code.
        soft().addFault(c.function, c.rv);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const OpensslException& e) {
            EXPECT_EQ(e.errorCode(), c.code);
        }
        // Faults are cleared after each case, so the next case and the label check below run
        // against a working token.
        soft().clearFaults();
    }
    // The refused C_SetAttributeValue left the label unchanged.
    EXPECT_EQ(key->getLabel(), "");
}

TEST_F(TokenObjectsTest, RequestSignedWithATokenKey) {
    const auto key = device_->key(generate());
    std::unique_ptr<Pkcs10RequestBase> builder(crypto_->pkcs10());
    builder->addSubjectEntry("CN", "Token holder");
    builder->addSubjectEntry("INN", "007700000000");
    builder->addSubjectEntry("SNILS", "12345678901");
    builder->setSubjectSignTool("Signing tool 2.0", false);
    // Each policy name becomes a POLICYINFO entry; the check below reads back only the first.
    builder->addCertificatePolicies({"KC1", "KC2"}, false);
    builder->sign(key, NID_id_GostR3411_2012_256);
    const std::string text = builder->encode(Pkcs10RequestBase::ENCODING_PEM);

    // The PEM text is parsed back with OpenSSL, so the signature, subject and extensions are
    // checked independently of the builder.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Openssl::Ptr<X509_REQ> request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_NE(request, nullptr) << text;
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_id_tc26_signwithdigest_gost3410_2012_256);
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request.get());
    ASSERT_NE(publicKey, nullptr);
    EXPECT_EQ(X509_REQ_verify(request.get(), publicKey), 1);

    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const int inn = X509_NAME_get_index_by_NID(subject, OBJ_sn2nid("INN"), -1);
    ASSERT_GE(inn, 0);
    // INN is encoded as a NumericString, not as a UTF-8 or printable string.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, inn))),
              V_ASN1_NUMERICSTRING);

    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
    // The sign tool was added before the policies, and the extensions come back in that order:
    // index 0, then index 1.
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 2);
    X509_EXTENSION* tool = sk_X509_EXTENSION_value(extensions, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(tool)), OBJ_sn2nid("subjectSignTool"));
    auto* toolName = static_cast<ASN1_UTF8STRING*>(X509V3_EXT_d2i(tool));
    ASSERT_NE(toolName, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(toolName)),
                          ASN1_STRING_length(toolName)),
              "Signing tool 2.0");
    // Objects decoded by X509V3_EXT_d2i belong to the caller and are freed here and below.
    ASN1_STRING_free(toolName);
    auto* policies =
        static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 1)));
    ASSERT_EQ(sk_POLICYINFO_num(policies), 2);
    EXPECT_STREQ(OBJ_nid2sn(OBJ_obj2nid(sk_POLICYINFO_value(policies, 0)->policyid)), "KC1");
    sk_POLICYINFO_pop_free(policies, POLICYINFO_free);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

TEST_F(TokenObjectsTest, RequestsOfEveryKeyKindVerifyOutside) {
    struct Case {
        const char* name;
        Pkcs11DeviceBase::PublicKeyAlgorithm algorithm;
        boost::optional<std::string> paramset;
        int bits;
        int digest;
    };
    const Case cases[] = {
        {"GOST R 34.10-2001", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, std::string("A"), 512,
         NID_id_GostR3411_94},
        {"GOST R 34.10-2012 256", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, std::string("XA"),
         512, NID_id_GostR3411_2012_256},
        {"GOST R 34.10-2012 512", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, std::string("B"),
         1024, NID_id_GostR3411_2012_512},
        {"RSA", Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA, boost::none, 1024, NID_sha256},
    };
    // Requests are signed with the digest made in software and, as the core
    // asks, on the token.
    for (const bool hardwareHash : {false, true}) {
        crypto_->useHardwareHash(hardwareHash);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hardwareHash ? ", token digest" : ", software digest"));
            // RSA takes no paramset, so boost::none is passed for it. Each case makes a new key.
            const std::string id = device_->generateKeyPair(c.paramset, "", {}, c.algorithm, c.bits, {});
            std::unique_ptr<Pkcs10RequestBase> builder(crypto_->pkcs10());
            builder->addSubjectEntry("CN", c.name);
            builder->addKeyUsage({"digitalSignature"}, true);
            builder->sign(device_->key(id), c.digest);
            // One file is overwritten for every case.
            const std::string file = moduleDir_.file("request.pem");
            const std::string text = builder->encode(Pkcs10RequestBase::ENCODING_PEM);
            softtoken::testing::writeFile(file, softtoken::testing::Bytes(text.begin(), text.end()));
            // The tool exits with 0 on a failed check too; only its verdict tells.
            std::string output;
            // stderr is merged into output so that a failure message is included in the assertion
            // text.
            softtoken::testing::runCommand("openssl req -engine gost -verify -noout -in " + file + " 2>&1",
                                           &output);
            EXPECT_NE(output.find("self-signature verify OK"), std::string::npos) << output;
        }
    }
}

TEST_F(TokenObjectsTest, CertificateReadsOfTheRegisteredObjects) {
    const int toolNid = OBJ_sn2nid("subjectSignTool");
    ASSERT_NE(toolNid, NID_undef);
    CertSpec fields;
    fields.subject = {{"CN", "Holder"}, {"INN", "007700000000"}};
    fields.extensions = {{toolNid, "Signing tool 2.0"}};
    fields.policies = {"KC1", "1.2.3.4", "1.2.643.100.113.6"};
    const Certificate cert(pem(makeCertificate(fields).get()), 0);
    EXPECT_EQ(cert.subjectSignTool(), "Signing tool 2.0");
    EXPECT_EQ(cert.policies(), (std::vector<std::string>{"KC1", "1.2.3.4", "KA1"}));
    EXPECT_EQ(cert.subject()[1], (std::pair<std::string, std::string>("INN", "007700000000")));

    CertSpec twice;
    twice.extensions = {{toolNid, "one"}, {toolNid, "two"}};
    // With two subjectSignTool extensions, subjectSignTool() returns an empty string instead of
    // picking one or throwing.
    EXPECT_EQ(Certificate(pem(makeCertificate(twice).get()), 0).subjectSignTool(), "");

    CertSpec broken;
    // The raw content is not the string that subjectSignTool() expects, so the read raises an
    // OpensslException whose comment names the extension.
    broken.rawExtensions = {{"1.2.643.100.111", {0x02, 0x01, 0x05}}};
    try {
        Certificate(pem(makeCertificate(broken).get()), 0).subjectSignTool();
        ADD_FAILURE() << "no exception";
    } catch (const OpensslException& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        ASSERT_NE(comment, nullptr);
        EXPECT_EQ(*comment, "can't parse extension subjectSignTool");
    }
}

TEST_F(TokenObjectsTest, CertificateReadBackFromTheToken) {
    const std::string id = generate();
    const auto key = device_->key(id);
    CertSpec fields;
    fields.subject = {{"CN", "Stored"}};
    Openssl::Ptr<X509> made = makeCertificate(fields);
    // The certificate holds the token key's public key but is signed with a separate software key,
    // so the token is not asked to sign.
    ASSERT_EQ(X509_set_pubkey(made.get(), key->getEvpPkey()), 1);
    ASSERT_GT(X509_sign(made.get(), softwareKey(), EVP_sha256()), 0);

    Certificate fromText(pem(made.get()), 0);
    const std::string handle = device_->importCertificate(fromText);
    // The handle is already known from the certificate's text before import, and importCertificate
    // returns the same value.
    EXPECT_EQ(handle, fromText.handle());

    const auto stored = device_->certificate(handle);
    EXPECT_EQ(stored->handle(), handle);
    EXPECT_EQ(stored->category(), 1u);
    const std::vector<uint8_t> storedId = stored->getId();
    // The stored certificate's CKA_ID equals the key id, and key(stored) leads back to that key.
    EXPECT_EQ(toHex(storedId.begin(), storedId.end()), id);
    EXPECT_EQ(X509_cmp(stored->x509(), made.get()), 0);
    EXPECT_EQ(device_->key(stored)->getId(), id);
}

}  // namespace
