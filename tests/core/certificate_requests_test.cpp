// Certificate requests through the core: requests for every kind of token key
// judged by the openssl command line, certificates a command-line authority
// issues for them stored and parsed again, the description rules, and the
// errors in the order of the steps.
#include <algorithm>
#include <map>
#include <sstream>

#include <boost/exception/get_error_info.hpp>
#include <openssl/objects.h>

#include "Exception.h"
#include "core_fixture.h"
#include "openssl_ca.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using Strings = std::vector<std::string>;

// The hash each kind of key signs its requests with, and the signature
// algorithm that results.
const struct {
    // The hash passed to createPkcs10 for the key kind at the same index in keyKinds.
    B::HashType hash;
    // The NID whose long name must follow "Signature Algorithm:" in the tool's printout.
    int signature;
} requestDigests[] = {
    {B::HASH_TYPE_GOST3411_94, NID_id_GostR3411_94_with_GostR3410_2001},
    {B::HASH_TYPE_GOST3411_12_256, NID_id_tc26_signwithdigest_gost3410_2012_256},
    {B::HASH_TYPE_GOST3411_12_512, NID_id_tc26_signwithdigest_gost3410_2012_512},
    {B::HASH_TYPE_SHA256, NID_sha256WithRSAEncryption},
};

// A request description of every kind: subject, the three standard
// extensions, the signing tool, custom extensions and custom attributes.
struct Description {
    // Entries carry rdn and value keys; the tool prints CN under its long name commonName, while
    // organizationName and INN appear as given.
    DnList subject = {{{"rdn", "CN"}, {"value", "Request holder"}},
                      {{"rdn", "organizationName"}, {"value", "Kalvern Tests"}},
                      {{"rdn", "INN"}, {"value", "007700000000"}}};
    // Each extension maps to a critical flag and its values; only keyUsage is critical, so only
    // the Key Usage line is printed with "critical".
    ExtensionsMap extensions = {{"keyUsage", {true, {"digitalSignature", "nonRepudiation"}}},
                                {"extKeyUsage", {false, {"emailProtection", "clientAuth"}}},
                                {"certificatePolicies", {false, {"KC1", "1.2.3.4"}}}};
    boost::optional<SubjectSignTool> tool = SubjectSignTool(false, "Signing tool 2.0");
    // Entered in the text order of their identifiers: 1.2.643.100.112 first.
    CustomExtensionsMap customExtensions = {
        {"1.2.643.2.1", {true, {0x0C, 0x01, 0x61}}},
        {"1.2.643.100.112",
         {false, {0x30, 0x0C, 0x0C, 0x01, 0x41, 0x0C, 0x01, 0x42, 0x0C, 0x01, 0x43, 0x0C, 0x01, 0x44}}}};
    // Values are DER object identifiers (1.2.3.99.1 to .3).
    CustomAttributesMap attributes = {
        {"1.2.3.9", {{0x06, 0x04, 0x2A, 0x03, 0x63, 0x01}}},
        {"1.2.3.10", {{0x06, 0x04, 0x2A, 0x03, 0x63, 0x02}, {0x06, 0x04, 0x2A, 0x03, 0x63, 0x03}}}};
};

// Adds a helper that passes a whole Description to createPkcs10 for the fixture's slot on a chosen
// core.
class CertificateRequestsTest : public CoreTest {
protected:
    std::string request(TesmondCore& core, const std::string& keyId, const Description& d, B::HashType hash) {
        return core.createPkcs10(slot, keyId, d.subject, d.extensions, d.tool, hash, d.customExtensions,
                                 d.attributes);
    }
};

// The size is checked first, so compare never starts before the text's beginning; an empty end
// always matches.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the texts appear in the output in the order given.
::testing::AssertionResult inOrder(const std::string& output, const Strings& texts) {
    // Each search starts after the previous match, so a text that repeats must occur again later
    // for the check to pass.
    size_t from = 0;
    for (const std::string& text : texts) {
        const size_t at = output.find(text, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n"
                                                 << output;
        from = at + text.size();
    }
    return ::testing::AssertionSuccess();
}

// The object identifier values of an attribute in `openssl asn1parse` output:
// the objects after the attribute's own, up to the next structure.
Strings attributeValues(const std::string& structure, const std::string& attribute) {
    // The exact spacing asn1parse prints before an object identifier; the match depends on that
    // layout.
    const std::string object = "prim: OBJECT            :";
    std::istringstream lines(structure);
    std::string line;
    // Skips lines up to the attribute's own identifier; if it never appears, the stream runs out
    // and the result is empty.
    while (std::getline(lines, line) && !endsWith(line, object + attribute)) {}
    Strings values;
    while (std::getline(lines, line) && line.find("cons: SEQUENCE") == std::string::npos) {
        const size_t at = line.find(object);
        if (at != std::string::npos) values.push_back(line.substr(at + object.size()));
    }
    return values;
}

// The name entries as the tool prints them: longName=value.
Strings printed(const DnList& name) {
    Strings entries;
    // at throws when an entry lacks rdn or value, so only complete entries may be passed in.
    for (const auto& entry : name) entries.push_back(entry.at("rdn") + "=" + entry.at("value"));
    return entries;
}

// For each key kind: generate a key, request a certificate, check the request with the tool, have
// the authority issue a certificate, store it, and compare the core's parse with the tool's.
TEST_F(CertificateRequestsTest, RequestsOfEveryKeyKindPassTheToolAndTheirCertificatesComeBack) {
    OpensslCli cli;
    OpensslCa authority;
    login(first());
    const Description description;
    // keyKinds and requestDigests run in parallel, and k indexes both.
    for (size_t k = 0; k < keyKinds.size(); ++k) {
        SCOPED_TRACE(keyKinds[k].name);
        const std::string keyId = generate(first(), keyKinds[k]);
        const std::string pem = request(first(), keyId, description, requestDigests[k].hash);
        EXPECT_TRUE(
            inOrder(pem, {"-----BEGIN CERTIFICATE REQUEST-----\n", "-----END CERTIFICATE REQUEST-----\n"}));
        EXPECT_TRUE(cli.requestVerifies(pem));

        const std::string text = cli.requestText(pem);
        EXPECT_TRUE(inOrder(text, {"Subject:", "commonName=Request holder\n",
                                   "organizationName=Kalvern Tests\n", "INN=007700000000\n"}));
        EXPECT_TRUE(inOrder(text, {"Requested Extensions:", "X509v3 Key Usage: critical",
                                   "Digital Signature, Non Repudiation", "X509v3 Extended Key Usage:",
                                   "TLS Web Client Authentication, E-mail Protection",
                                   "X509v3 Certificate Policies:", "Policy: Class of Signing Tool KC1",
                                   "Policy: 1.2.3.4", "Signing Tool of Subject:", "Signing tool 2.0",
                                   "Signing Tool of Issuer:", "1.2.643.2.1: critical"}));
        // Each attribute is checked only to follow "Attributes:", not to come before or after the
        // other.
        EXPECT_TRUE(inOrder(text, {"Attributes:", "1.2.3.9 "}));
        EXPECT_TRUE(inOrder(text, {"Attributes:", "1.2.3.10 "}));
        EXPECT_TRUE(
            inOrder(text, {"Signature Algorithm: " + std::string(OBJ_nid2ln(requestDigests[k].signature))}));
        // The attribute values, which the printout does not show. The
        // encoding sorts the set of attributes, whatever order they were
        // added in.
        const std::string structure = cli.requestStructure(pem);
        EXPECT_EQ(attributeValues(structure, "1.2.3.9"), Strings{"1.2.3.99.1"});
        EXPECT_EQ(attributeValues(structure, "1.2.3.10"), (Strings{"1.2.3.99.2", "1.2.3.99.3"}));

        // A certificate the tool's authority issues for the request.
        const std::string serial = "7E5A0" + std::to_string(k);
        IssueOptions issued;
        issued.subject = "";  // the request's
        issued.serial = serial;
        issued.days = 30;
        // The authority copies the request's extensions, which the final comparison relies on.
        issued.requestExtensions = true;
        const std::string certificate = authority.issueForRequest(pem, issued);
        // Import and listing both use category 1, so the new handle must appear in that list.
        const std::string handle = first().importCertificate(slot, certificate, 1);
        const Strings users = first().enumerateCertificates(slot, 1);
        EXPECT_NE(std::find(users.begin(), users.end(), handle), users.end());
        EXPECT_EQ(first().getCertificate(slot, handle), certificate);
        // The stored certificate leads back to the key that was generated for it.
        EXPECT_EQ(first().getKeyByCertificate(slot, handle), keyId);

        const CertFields fields = first().parseCertificate(slot, handle);
        const OpensslCli::CertificateFields tool = cli.certificateFields(certificate);
        EXPECT_EQ(printed(fields.issuer), tool.issuer);
        EXPECT_EQ(printed(fields.subject), tool.subject);
        std::string serialDigits = fields.serialNumber;
        // The core writes the serial with colons; with them removed it must equal both the tool's
        // digits and the serial issued.
        serialDigits.erase(std::remove(serialDigits.begin(), serialDigits.end(), ':'), serialDigits.end());
        EXPECT_EQ(serialDigits, tool.serial);
        EXPECT_EQ(tool.serial, serial);
        std::string notBefore = fields.validNotBefore, notAfter = fields.validNotAfter;
        // The core puts a T between date and time where the tool prints a space.
        std::replace(notBefore.begin(), notBefore.end(), 'T', ' ');
        std::replace(notAfter.begin(), notAfter.end(), 'T', ' ');
        EXPECT_EQ(notBefore, tool.notBefore);
        EXPECT_EQ(notAfter, tool.notAfter);
        // The authority copied the requested extensions.
        const std::map<std::string, Strings> extensions = {
            {"keyUsage", {"digitalSignature", "nonRepudiation"}},
            {"extKeyUsage", {"clientAuth", "emailProtection"}},
            {"certificatePolicies", {"KC1", "1.2.3.4"}},
            {"subjectSignTool", {"Signing tool 2.0"}}};
        // The lists follow the certificate's own order: extKeyUsage comes back with clientAuth
        // first, not in the order it was requested.
        EXPECT_EQ(fields.extensions, extensions);
    }
}

// Entries missing rdn or value are dropped and extra keys are ignored; an empty keyUsage and an
// unrecognised extension produce nothing; with no tool, custom extensions or attributes the
// request still verifies.
TEST_F(CertificateRequestsTest, IncompleteEntriesUnknownNamesAndEmptyListsAreLeftOut) {
    OpensslCli cli;
    login(first());
    const std::string keyId = generate(first(), keyKinds[1]);
    Description description;
    description.subject = {{{"rdn", "CN"}, {"value", "Kept"}, {"note", "ignored"}},
                           {{"rdn", "O"}},
                           {{"value", "no attribute"}},
                           {{"rdn", "OU"}, {"value", "Also kept"}}};
    // keyUsage with no values and basicConstraints both leave no X509v3 line in the printout.
    description.extensions = {{"keyUsage", {true, {}}}, {"basicConstraints", {true, {"CA:TRUE"}}}};
    description.tool = boost::none;
    description.customExtensions.clear();
    description.attributes.clear();

    const std::string pem = request(first(), keyId, description, B::HASH_TYPE_GOST3411_12_256);
    EXPECT_TRUE(cli.requestVerifies(pem));
    const std::string text = cli.requestText(pem);
    EXPECT_TRUE(inOrder(text, {"Subject:", "commonName=Kept\n", "organizationalUnitName=Also kept\n",
                               "Subject Public Key Info:"}));
    // The tool prints the heading of requested extensions even when there are none.
    EXPECT_TRUE(inOrder(text, {"Attributes:", "(none)", "Requested Extensions:", "Signature Algorithm:"}));
    // organizationName would appear if the rdn-only O entry had been kept.
    for (const char* absent : {"organizationName", "no attribute", "X509v3"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// The request counts as hashed on the token when the recorded token calls include a successful
// C_DigestInit.
TEST_F(CertificateRequestsTest, GostSignaturesHashOnTheToken) {
    login(first());
    const std::string keyId = generate(first(), keyKinds[2]);
    const auto calls =
        tokenCalls([&] { request(first(), keyId, Description(), B::HASH_TYPE_GOST3411_12_512); });
    EXPECT_NE(
        std::find_if(calls.begin(), calls.end(),
                     [](const auto& call) { return call.function == "C_DigestInit" && call.rv == CKR_OK; }),
        calls.end());
}

// Each case breaks one step and expects that step's error, never a later one.
TEST_F(CertificateRequestsTest, ErrorsComeInTheOrderOfTheSteps) {
    login(first());
    const std::string gostKey = generate(first(), keyKinds[1]);
    const std::string rsaKey = generate(first(), keyKinds[3]);
    const Description full;
    Description noSubject;
    noSubject.subject.clear();
    Description incompleteSubject;
    incompleteSubject.subject = {{{"rdn", "CN"}}, {{"value", "x"}}};
    Description unknownUsage;
    // Only the values change, so unknownUsage keeps keyUsage's critical flag.
    unknownUsage.extensions["keyUsage"].second = {"noSuchUsage"};

    // Each case also carries inputs that a later step would refuse: the first five use noSubject,
    // and empty subject and unknown usage pair gostKey with GOST3411_94, which the hash cases show
    // is refused; so device, login and key come before the subject, and subject and extensions
    // come before the hash.
    const struct Case {
        const char* name;
        TesmondCore* core;
        unsigned long device;
        std::string keyId;
        const Description* description;
        B::HashType hash;
        int code;             // -1: an error of OpenSSL's
        const char* comment;  // the comment the error must carry, if any
    } cases[] = {
        {"unknown device", &first(), slot + 5, gostKey, &noSubject, B::HASH_TYPE_GOST3411_12_256,
         KL_PC_DEVICE_NOT_FOUND, nullptr},
        {"not logged in", &second(), slot, "", &noSubject, B::HASH_TYPE_GOST3411_12_256,
         KL_PC_USER_NOT_LOGGED_IN, nullptr},
        {"empty key id", &first(), slot, "", &noSubject, B::HASH_TYPE_GOST3411_12_256, KL_PC_BAD_PARAMS,
         nullptr},
        {"key id not colon hex", &first(), slot, "zz", &noSubject, B::HASH_TYPE_GOST3411_12_256,
         KL_PC_BAD_PARAMS, nullptr},
        {"no such key", &first(), slot, "01:02", &noSubject, B::HASH_TYPE_GOST3411_12_256,
         KL_PC_KEY_NOT_FOUND, nullptr},
        {"empty subject", &first(), slot, gostKey, &noSubject, B::HASH_TYPE_GOST3411_94, KL_PC_BAD_PARAMS,
         "empty subject array"},
        {"no complete subject entry", &first(), slot, gostKey, &incompleteSubject,
         B::HASH_TYPE_GOST3411_12_256, KL_PC_BAD_PARAMS, nullptr},
        {"unknown key usage", &first(), slot, gostKey, &unknownUsage, B::HASH_TYPE_GOST3411_94, -1, nullptr},
        {"GOST key, hash of another size", &first(), slot, gostKey, &full, B::HASH_TYPE_GOST3411_94,
         KL_PC_BAD_PARAMS, "Wrong hash algorithm"},
        {"RSA key, GOST hash", &first(), slot, rsaKey, &full, B::HASH_TYPE_GOST3411_12_256, KL_PC_BAD_PARAMS,
         "Wrong hash algorithm"},
    };
    // Counted before the failures, so the last check shows that none of them left an object on the
    // slot.
    const size_t objects = soft().objects(slot).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Description& d = *c.description;
        try {
            c.core->createPkcs10(c.device, c.keyId, d.subject, d.extensions, d.tool, c.hash,
                                 d.customExtensions, d.attributes);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // Cases marked -1 check only the exception type, with no code or comment.
            if (c.code == -1) {
                EXPECT_NE(dynamic_cast<const OpensslException*>(&e), nullptr) << e.what();
                continue;
            }
            EXPECT_EQ(e.errorCode(), c.code) << e.what();
            // get_error_info gives null when no comment was attached, and that is compared as
            // empty text.
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            // Cases with a null comment check the code alone.
            if (c.comment) {
                EXPECT_EQ(comment ? *comment : "", c.comment);
            }
        }
    }
    // Nothing reached the token.
    EXPECT_EQ(soft().objects(slot).size(), objects);
    // After all the failures, the same RSA key still gives a SHA-256 request that the tool
    // verifies.
    EXPECT_TRUE(OpensslCli().requestVerifies(request(first(), rsaKey, full, B::HASH_TYPE_SHA256)));
}

}  // namespace
}  // namespace coretest
