// Certificates through the core: storing by category, listing, reading back,
// deleting, the key of a certificate, the parsed fields, and the errors in the
// order callers see them.
#include <algorithm>
#include <functional>
#include <map>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Certificate.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using objtest::CertSpec;
using objtest::makeCertificate;
using objtest::pem;
using Strings = std::vector<std::string>;

class CertificatesTest : public CoreTest {
protected:
    size_t tokenObjectCount() { return soft().objects(slot).size(); }

    // A certificate of the software test key, told apart by its serial.
    static std::string softwareCertificate(const std::string& serialHex) {
        CertSpec wanted;
        wanted.serialHex = serialHex;
        return pem(makeCertificate(wanted).get());
    }

    std::string serialOf(TesmondCore& core, const std::string& handle) {
        return core.getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER>(slot, handle);
    }
};

// Walks one certificate through its life: the logged-in first core imports it and finds its key,
// the second core reads it without a login, then the first core deletes it while the key stays.
TEST_F(CertificatesTest, ATokenCertificateIsStoredReadBackAndDeleted) {
    login(first());
    const std::string keyId = generate(first(), keyKinds[1]);
    CertSpec wanted;
    wanted.serialHex = "0C0FFEE0";
    const std::string text = certify(keyId, wanted);

    // Category 0 (unspecified) is asked for; because the certificate's key is on the token, the
    // import files it under category 1, as the next checks show.
    const std::string handle = first().importCertificate(slot, text, 0);
    // The handle import returns equals the one a Certificate object computes from the same PEM, so
    // a handle can be known without asking the token.
    EXPECT_EQ(handle, Certificate(text, 0).handle());
    // Its key is on the token: filed as a user certificate.
    EXPECT_EQ(first().enumerateCertificates(slot, 1), Strings{handle});
    // Nothing is ever listed under category 0: an unspecified category is resolved on import,
    // never kept as such.
    EXPECT_TRUE(first().enumerateCertificates(slot, 0).empty());
    // The key id answered is the one generate returned, which links this certificate to that key.
    EXPECT_EQ(first().getKeyByCertificate(slot, handle), keyId);

    // Reads need no login: the second core has no wish, so the token is
    // logged out for them.
    EXPECT_EQ(second().getCertificate(slot, handle), text);
    // The second core only read, so the token is still logged out afterwards.
    EXPECT_FALSE(loggedIn());
    EXPECT_EQ(second().enumerateCertificates(slot, 1), Strings{handle});
    // The serial comes back as colon-separated hex bytes: serial 0C0FFEE0 reads as 0C:0F:FE:E0.
    EXPECT_EQ(serialOf(second(), handle), "0C:0F:FE:E0");
    EXPECT_EQ(second().parseCertificate(slot, handle).serialNumber, "0C:0F:FE:E0");

    first().deleteCertificate(slot, handle);
    EXPECT_TRUE(first().enumerateCertificates(slot, 1).empty());
    // Once deleted, reading the handle is refused as not found rather than answering an empty
    // text.
    EXPECT_EQ(errorCodeOf([&] { first().getCertificate(slot, handle); }), KL_PC_CERTIFICATE_NOT_FOUND);
    // An empty label, not an error, shows the key is still found after its certificate went.
    EXPECT_EQ(first().getKeyLabel(slot, keyId), "");  // the key stays
}

// Each case imports a fresh certificate under one category and checks the listing it lands in,
// whether a key is linked to it, and that the same text imported again is refused.
TEST_F(CertificatesTest, TheCategoryDecidesWhereACertificateIsFiled) {
    login(first());
    // The rows show that category 0 resolves to 1 when the key is on the token and to 3 otherwise,
    // that category 1 needs a token key, and that anything above 3 is refused; filedUnder matters
    // only where code is 0.
    const struct Case {
        const char* name;
        bool tokenKey;  // issued for a token key, else for the software key
        unsigned long category;
        int code;
        unsigned long filedUnder;
    } cases[] = {
        {"unspecified, its key on the token", true, 0, 0, 1},
        {"user, its key on the token", true, 1, 0, 1},
        {"certificate authority", false, 2, 0, 2},
        {"other", false, 3, 0, 3},
        {"unspecified, no key on the token", false, 0, 0, 3},
        {"user, no key on the token", false, 1, KL_PC_KEY_NOT_FOUND, 0},
        {"category above 3", false, 4, KL_PC_CERTIFICATE_CATEGORY_BAD, 0},
    };
    // One serial per case keeps the certificates distinct, so no case is refused as a duplicate of
    // an earlier one, above all among those issued for the same software key.
    int serial = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec wanted;
        wanted.serialHex = std::to_string(serial++);
        // A token-key case generates a new key each time, so every such certificate has its own
        // key.
        const std::string text = c.tokenKey ? certify(generate(first(), keyKinds[1]), wanted)
                                            : softwareCertificate(wanted.serialHex);
        // Counted before the import so a refused import can be shown to leave no object behind.
        const size_t objects = tokenObjectCount();
        std::string handle;
        // handle is assigned inside the lambda and so stays empty when the import throws.
        EXPECT_EQ(errorCodeOf([&] { handle = first().importCertificate(slot, text, c.category); }), c.code);
        if (c.code != 0) {
            // The object count is unchanged, so a refusal leaves nothing behind on the token.
            EXPECT_EQ(tokenObjectCount(), objects);
            continue;
        }
        // The listing may hold certificates of earlier cases, so membership is checked rather than
        // equality.
        const Strings filed = first().enumerateCertificates(slot, c.filedUnder);
        EXPECT_NE(std::find(filed.begin(), filed.end(), handle), filed.end());
        // Only a certificate filed with its key has one.
        EXPECT_EQ(errorCodeOf([&] { first().getKeyByCertificate(slot, handle); }),
                  c.filedUnder == 1 ? 0 : KL_PC_KEY_NOT_FOUND);
        // The same certificate once more.
        EXPECT_EQ(errorCodeOf([&] { first().importCertificate(slot, text, c.category); }),
                  KL_PC_CERTIFICATE_EXISTS);
    }
    // A category no certificate has lists nothing.
    EXPECT_TRUE(first().enumerateCertificates(slot, 4).empty());
}

// Feeds each handle-taking operation the same bad inputs, each with one more check passed than the
// last, so the error that wins reveals the order of the device, emptiness, login and handle
// checks.
TEST_F(CertificatesTest, ErrorsComeInTheOrderOfTheChecks) {
    login(first());
    // Stored under category 2, the only certificate of that category, which the listing at the end
    // relies on.
    const std::string handle = store(softwareCertificate("0B"), 2);
    // Builds a well-formed handle of 20 zero bytes, "00" then 19 times ":00", that matches no
    // certificate.
    std::string unknownHandle = "00";
    for (int k = 1; k < 20; ++k) unknownHandle += ":00";
    // One byte short of the 20 a handle has, so it is refused as malformed instead of being looked
    // up.
    const std::string shortHandle = unknownHandle.substr(3);  // 19 bytes
    // No device answers on this slot, which makes the device check fail.
    const unsigned long noDevice = slot + 5;

    // The operations on a token certificate and whether they need the login.
    const struct {
        const char* name;
        std::function<void(TesmondCore&, unsigned long, const std::string&)> call;
        // When set, a logged-out core is refused before its handle is read; getCertificate,
        // parseCertificate and getCertificateInfo read without a login.
        bool login;
        bool checksEmpty;  // an empty handle is refused before the lookup
    } operations[] = {
        {"deleteCertificate",
         [](TesmondCore& c, unsigned long d, const std::string& h) { c.deleteCertificate(d, h); }, true,
         false},
        {"getKeyByCertificate",
         [](TesmondCore& c, unsigned long d, const std::string& h) { c.getKeyByCertificate(d, h); }, true,
         true},
        {"parseCertificate",
         [](TesmondCore& c, unsigned long d, const std::string& h) { c.parseCertificate(d, h); }, false,
         true},
        {"getCertificate",
         [](TesmondCore& c, unsigned long d, const std::string& h) { c.getCertificate(d, h); }, false, true},
        {"getCertificateInfo",
         [](TesmondCore& c, unsigned long d, const std::string& h) {
             c.getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER>(d, h);
         },
         false, true},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        // Reduces one call to the error code it raises, 0 when it returns normally.
        const auto call = [&](TesmondCore& core, unsigned long device, const std::string& h) {
            return errorCodeOf([&] { operation.call(core, device, h); });
        };
        // A missing device and an empty handle at once: operations that check emptiness first
        // answer BAD_PARAMS, deleteCertificate looks for the device first.
        EXPECT_EQ(call(first(), noDevice, ""),
                  operation.checksEmpty ? KL_PC_BAD_PARAMS : KL_PC_DEVICE_NOT_FOUND);
        // With a valid handle, every operation reports the missing device.
        EXPECT_EQ(call(first(), noDevice, handle), KL_PC_DEVICE_NOT_FOUND);
        // The login comes before the handle is looked at.
        EXPECT_EQ(call(second(), slot, "not a handle"),
                  operation.login ? KL_PC_USER_NOT_LOGGED_IN : KL_PC_BAD_PARAMS);
        // Logged in on the right slot, an empty, a non-hex and a short handle are each refused as
        // bad parameters.
        for (const std::string& bad : {std::string(""), std::string("not a handle"), shortHandle})
            EXPECT_EQ(call(first(), slot, bad), KL_PC_BAD_PARAMS) << bad;
        // Only a well-formed handle reaches the lookup, which finds nothing.
        EXPECT_EQ(call(first(), slot, unknownHandle), KL_PC_CERTIFICATE_NOT_FOUND);
    }
    // None of the failed deletes removed the stored certificate.
    EXPECT_EQ(first().enumerateCertificates(slot, 2), Strings{handle});

    // Certificate texts: the login comes first, then the category and the
    // text. Storing has no emptiness check of its own (the DER parse refuses
    // an empty text); parsing a text refuses it up front.
    EXPECT_EQ(errorCodeOf([&] { second().importCertificate(slot, "", 0); }), KL_PC_USER_NOT_LOGGED_IN);
    // Category 7 is out of range, yet the missing login is still reported first.
    EXPECT_EQ(errorCodeOf([&] { second().importCertificate(slot, "", 7); }), KL_PC_USER_NOT_LOGGED_IN);
    // An empty text reaches the DER parse and surfaces as an OpensslException, not as a coded
    // error.
    EXPECT_THROW(first().importCertificate(slot, "", 0), OpensslException);
    EXPECT_EQ(errorCodeOf([&] { first().importCertificate(slot, "not Base64!", 0); }),
              KL_PC_BASE64_DECODE_FAILED);
    // Parsing a text needs no login and refuses an empty one before decoding.
    EXPECT_EQ(errorCodeOf([&] { first().parseCertificateFromString(""); }), KL_PC_BAD_PARAMS);
    EXPECT_EQ(errorCodeOf([&] { first().parseCertificateFromString("not Base64!"); }),
              KL_PC_BASE64_DECODE_FAILED);
    // None of the refused imports stored anything under category 2.
    EXPECT_EQ(first().enumerateCertificates(slot, 2), Strings{handle});
}

// Parses one certificate from its text and again from the token, and checks names, serial,
// validity, extensions and printable text agree.
TEST_F(CertificatesTest, ParsedFieldsOfNamesValidityAndSerial) {
    CertSpec wanted;
    wanted.serialHex = "01A2FF";
    wanted.subject = {{"CN", "Holder, first"}, {"O", "Kalvern"}, {"OU", "Keys"}, {"INN", "007700000000"}};
    wanted.issuer = {{"C", "RU"}, {"CN", "Issuing CA"}};
    Openssl::Ptr<X509> made = makeCertificate(wanted);
    // A second value in the organisational unit's entry: a multi-valued entry.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made.get()), "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Тесты"), -1, 3, -1);
    // Signs the certificate again with the software test key after its subject changed; the
    // assertion stops the test if X509_sign reports failure.
    ASSERT_GT(X509_sign(made.get(), objtest::softwareKey(), EVP_sha256()), 0);
    const std::string text = pem(made.get());

    // Parsing a text needs neither the token nor a login.
    const CertFields fields = first().parseCertificateFromString(text);
    // Names come in their entry order, OpenSSL short names given as long names, INN as it stands;
    // the added OU value appears as its own item right after the first.
    const DnList subject = {{{"rdn", "commonName"}, {"value", "Holder, first"}},
                            {{"rdn", "organizationName"}, {"value", "Kalvern"}},
                            {{"rdn", "organizationalUnitName"}, {"value", "Keys"}},
                            {{"rdn", "organizationalUnitName"}, {"value", "Тесты"}},
                            {{"rdn", "INN"}, {"value", "007700000000"}}};
    const DnList issuer = {{{"rdn", "countryName"}, {"value", "RU"}},
                           {{"rdn", "commonName"}, {"value", "Issuing CA"}}};
    EXPECT_EQ(fields.subject, subject);
    EXPECT_EQ(fields.issuer, issuer);
    EXPECT_EQ(fields.serialNumber, "01:A2:FF");
    // UTCTime 200101000000Z and GeneralizedTime 20500101000000Z.
    EXPECT_EQ(fields.validNotBefore, "2020-01-01T00:00:00Z");
    EXPECT_EQ(fields.validNotAfter, "2050-01-01T00:00:00Z");
    // The certificate carries no extension, so the map is empty rather than holding empty lists.
    EXPECT_TRUE(fields.extensions.empty());
    // The text is a printable dump of the whole certificate, holding field titles and values.
    EXPECT_NE(fields.text.find("Serial Number"), std::string::npos);
    EXPECT_NE(fields.text.find("Holder, first"), std::string::npos);

    // A token certificate gives the same fields as its text.
    login(first());
    // Stored under category 3 since its key is not on the token, then parsed by the logged-out
    // second core.
    const CertFields stored = second().parseCertificate(slot, store(text, 3));
    EXPECT_EQ(stored.subject, fields.subject);
    EXPECT_EQ(stored.issuer, fields.issuer);
    EXPECT_EQ(stored.serialNumber, fields.serialNumber);
    EXPECT_EQ(stored.validNotBefore, fields.validNotBefore);
    EXPECT_EQ(stored.validNotAfter, fields.validNotAfter);
    EXPECT_EQ(stored.extensions, fields.extensions);
    EXPECT_EQ(stored.text, fields.text);
}

// Each case builds a certificate with the given extensions and compares only the map of extension
// names to values that parsing answers.
TEST_F(CertificatesTest, ExtensionsPresentAndAbsent) {
    // Dotted identifier under which a raw key usage value is added.
    const std::string keyUsageOid = "2.5.29.15";
    // Looked up with OBJ_sn2nid, so the short name must be known to OpenSSL for the case rows to
    // build.
    const std::string tool = "subjectSignTool";
    // The rows show key usage listed in bit order whatever order it was given in, known extended
    // usages by name and others as dotted identifiers, and a key usage setting no bit leaving no
    // entry at all.
    const struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> extensions;
        std::vector<std::string> policies;
        std::vector<std::pair<std::string, std::vector<unsigned char>>> raw;
        std::map<std::string, Strings> expected;
    } cases[] = {
        {"none", {}, {}, {}, {}},
        {"key usage without a bit", {}, {}, {{keyUsageOid, {0x03, 0x01, 0x00}}}, {}},
        {"decipherOnly alone", {{NID_key_usage, "decipherOnly"}}, {}, {}, {{"keyUsage", {"decipherOnly"}}}},
        {"key usage in table order",
         {{NID_key_usage, "keyEncipherment,digitalSignature"}},
         {},
         {},
         {{"keyUsage", {"digitalSignature", "keyEncipherment"}}}},
        {"every key usage bit",
         {{NID_key_usage, "decipherOnly,encipherOnly,cRLSign,keyCertSign,keyAgreement,dataEncipherment,"
                          "keyEncipherment,nonRepudiation,digitalSignature"}},
         {},
         {},
         {{"keyUsage",
           {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement",
            "keyCertSign", "cRLSign", "encipherOnly", "decipherOnly"}}}},
        {"extended key usage",
         {{NID_ext_key_usage, "emailProtection,1.2.3.4"}},
         {},
         {},
         {{"extKeyUsage", {"emailProtection", "1.2.3.4"}}}},
        {"policies", {}, {"KC2", "1.2.3.5"}, {}, {{"certificatePolicies", {"KC2", "1.2.3.5"}}}},
        {"signing tool",
         {{OBJ_sn2nid(tool.c_str()), "Tool, version 2"}},
         {},
         {},
         {{"subjectSignTool", {"Tool, version 2"}}}},
        {"all four",
         {{NID_key_usage, "nonRepudiation"},
          {NID_ext_key_usage, "clientAuth"},
          {OBJ_sn2nid(tool.c_str()), "Tool"}},
         {"anyPolicy"},
         {},
         {{"keyUsage", {"nonRepudiation"}},
          {"extKeyUsage", {"clientAuth"}},
          {"certificatePolicies", {"anyPolicy"}},
          {"subjectSignTool", {"Tool"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec wanted;
        wanted.extensions = c.extensions;
        wanted.policies = c.policies;
        // Raw extensions are given as a dotted identifier and the DER bytes of their value.
        wanted.rawExtensions = c.raw;
        EXPECT_EQ(first().parseCertificateFromString(pem(makeCertificate(wanted).get())).extensions,
                  c.expected);
    }
}

// Each case gives one extension a value that does not decode; the certificate is still stored,
// listed and read back, and both parse paths either give the same extensions or fail with the same
// code and comment.
TEST_F(CertificatesTest, ExtensionsThatDoNotDecodeAreStoredAndRefusedWhenParsed) {
    // These bytes serve as the value of whichever extension is meant to fail decoding.
    const std::vector<unsigned char> integer = {0x02, 0x01, 0x05};
    const std::string tool = "subjectSignTool";
    const struct Case {
        const char* name;
        std::pair<std::string, std::vector<unsigned char>> undecodable;
        int code;
        const char* comment;  // of the refusal
        std::map<std::string, Strings> extensions;
    } cases[] = {
        // OpenSSL marks the certificate invalid and answers no key usage at all.
        {"key usage",
         {"2.5.29.15", integer},
         0,
         "",
         {{"extKeyUsage", {"clientAuth"}}, {"subjectSignTool", {"Tool"}}}},
        {"extended key usage", {"2.5.29.37", integer}, KL_PC_ASN1_ERROR, "can't parse extension", {}},
        {"policies", {"2.5.29.32", integer}, KL_PC_ASN1_ERROR, "can't parse extension", {}},
        {"signing tool",
         {"1.2.643.100.111", integer},
         KL_PC_ASN1_ERROR,
         "can't parse extension subjectSignTool",
         {}},
    };
    // Importing needs the login; the parses after it do not.
    login(first());
    // One serial per case keeps every certificate distinct on the token.
    int serial = 0x51;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec wanted;
        wanted.serialHex = std::to_string(serial++);
        wanted.rawExtensions = {c.undecodable};
        // The extensions that do decode, unless their kind is the undecodable one.
        if (c.undecodable.first != "2.5.29.37")
            wanted.extensions.push_back({NID_ext_key_usage, "clientAuth"});
        if (c.undecodable.first != "1.2.643.100.111")
            wanted.extensions.push_back({OBJ_sn2nid(tool.c_str()), "Tool"});
        const std::string text = pem(makeCertificate(wanted).get());

        // Stored, listed and read back like any other certificate.
        const std::string handle = first().importCertificate(slot, text, 3);
        const Strings listed = first().enumerateCertificates(slot, 3);
        EXPECT_NE(std::find(listed.begin(), listed.end(), handle), listed.end());
        // The stored text is returned as given, whatever its extensions hold.
        EXPECT_EQ(first().getCertificate(slot, handle), text);

        // Parses from the stored certificate and from its text, which must behave alike.
        const std::vector<std::function<CertFields()>> parses = {
            [&] { return first().parseCertificate(slot, handle); },
            [&] { return first().parseCertificateFromString(text); },
        };
        for (const auto& parse : parses) {
            // Tells the two parses apart by their place in the vector.
            SCOPED_TRACE(&parse == &parses[0] ? "from the token" : "from the text");
            try {
                EXPECT_EQ(parse().extensions, c.extensions);
                // Reached only when the parse returned, which the case allows only with code 0.
                EXPECT_EQ(c.code, 0) << "parsed";
            } catch (const Exception& e) {
                EXPECT_EQ(e.errorCode(), c.code) << e.what();
                // The refusal's comment travels as boost error info; a missing one compares as
                // empty.
                const std::string* comment = boost::get_error_info<tag_comment>(e);
                EXPECT_EQ(comment ? *comment : "", c.comment);
            }
        }
    }
}

}  // namespace
}  // namespace coretest
