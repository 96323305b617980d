// CMS verification through the core: where the content comes from, where
// trust comes from, what answers false and what is an error, signer
// certificate lookup, chains and CRLs made with the openssl command line,
// failures of other libraries, and hashing on the token.
#include <gmock/gmock.h>
#include <klpkcs11.h>

#include "cms_fixture.h"

namespace coretest {
namespace {

const std::string content = "Content to verify";

// A software signer of the test CA and a message it signed with openssl.
struct OpensslMessage {
    SoftwareSigner signer;
    std::string message;  // Base64
};

OpensslMessage opensslSigned(OpensslCa& ca, const IssueOptions& options) {
    OpensslMessage made{ca.softwareSigner(opensslKeys::gost2012_256, options), ""};
    const std::string data = ca.write(content, ".txt");
    const std::string der = ca.write("", ".der");
    OpensslCli::openssl("cms -sign -engine gost -nodetach -binary -in " + OpensslCli::quote(data) +
                        " -signer " + OpensslCli::quote(made.signer.certificateFile) + " -inkey " +
                        OpensslCli::quote(made.signer.keyFile) + " -outform DER -out " +
                        OpensslCli::quote(der));
    made.message = base64Of(ca.read(der));
    return made;
}

TEST_F(CmsTest, ContentComesEitherInTheMessageOrBesideIt) {
    const std::string attached = sign(gost(), content);
    const std::string detached = sign(gost(), content, {{"detached", true}});
    expectErrors({
        {"empty message", [&] { verify(""); }, KL_PC_BAD_PARAMS, "CMS is empty"},
        {"not a message", [&] { verify("AAAAAAAA"); }, KL_PC_ASN1_ERROR, ""},
        {"a word line before the message, read as its start", [&] { verify("MIME\n" + attached); },
         KL_PC_ASN1_ERROR, ""},
        {"content twice", [&] { verify(attached, content); }, KL_PC_BAD_PARAMS,
         "Signed data is passed in both CMS and options"},
        {"no content", [&] { verify(detached); }, KL_PC_BAD_PARAMS,
         "No signed was passed data in CMS or options"},
        {"content not Base64",
         [&] {
             verify(detached, "not Base64!", {{"base64", true}});
         },
         KL_PC_BASE64_DECODE_FAILED, ""},
    });
    // The content as Base64 text; a message whose last line lost its newline.
    EXPECT_TRUE(verify(detached, "Q29udGVudCB0byB2ZXJpZnk=", {{"base64", true}}));
    EXPECT_TRUE(verify(attached.substr(0, attached.size() - 1)));
}

TEST_F(CmsTest, TrustComesFromGivenAndTokenCertificates) {
    const std::string message = sign(gost(), content);
    const auto verifyWith = [&](const std::vector<std::string>& ca,
                                const std::map<std::string, bool>& options) {
        return first().verify(slot, message, "", {}, ca, {}, options);
    };
    const std::string root = ca().rootCertificate();
    const std::string intermediate = ca().intermediateCertificate();

    EXPECT_EQ(errorCodeOf([&] { verifyWith({}, {}); }), KL_PC_CA_CERTIFICATES_NOT_FOUND);
    EXPECT_TRUE(verifyWith({}, {{"verifyCertificate", false}}));
    EXPECT_TRUE(verifyWith({root, intermediate}, {}));
    EXPECT_TRUE(verifyWith({root, intermediate, root, intermediate}, {}));
    // Without the intermediate the signer's issuer is nowhere.
    EXPECT_EQ(errorCodeOf([&] { verifyWith({root}, {}); }), KL_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    // CA certificates on the token count as well, also beside the same ones given.
    store(root, 2);
    store(intermediate, 2);
    EXPECT_TRUE(verifyWith({}, {}));
    EXPECT_TRUE(verifyWith({intermediate}, {}));
    // No login is needed.
    EXPECT_TRUE(second().verify(slot, message, "", {}, {}, {}, {}));
    EXPECT_EQ(errorCodeOf([&] { verifyWith({"not a certificate"}, {}); }), KL_PC_BASE64_DECODE_FAILED);
}

// A token CA certificate that another program stored as a private object is
// trusted under a login. A verification whose listing of the token's CA
// certificates loses the login answers so (9), not a verdict without them, and
// the next one logs in again and trusts them.
TEST_F(CmsTest, PrivateTokenAuthoritiesCountAlsoAfterALostLogin) {
    const std::string message = sign(gost(), content);
    for (const std::string& pem : {ca().rootCertificate(), ca().intermediateCertificate()})
        storePrivately(pem, 2);
    const auto verifyWithToken = [&] { return first().verify(slot, message, "", {}, {}, {}, {}); };
    first().logout(slot);
    EXPECT_EQ(errorCodeOf(verifyWithToken), KL_PC_CA_CERTIFICATES_NOT_FOUND);
    login(first());
    EXPECT_TRUE(verifyWithToken());

    // Logged in afresh, the token is read again at the next verification.
    first().logout(slot);
    login(first());
    soft().dropLogins(slot);
    EXPECT_EQ(errorCodeOf(verifyWithToken), KL_PC_SESSION_INVALID);
    EXPECT_TRUE(verifyWithToken());
}

TEST_F(CmsTest, OnlyAChangedContentOrSignatureAnswersFalse) {
    for (const TokenSigner& signer : {gost(), rsa()}) {
        for (const bool signTime : {false, true}) {
            SCOPED_TRACE(testing::Message() << signer.kind->name << ", sign time " << signTime);
            const std::string attached = sign(signer, content, {{"addSignTime", signTime}});
            EXPECT_TRUE(verify(attached));
            EXPECT_FALSE(verify(withChangedContent(attached)));
            EXPECT_FALSE(verify(withChangedSignature(attached)));

            const std::string detached =
                sign(signer, content, {{"addSignTime", signTime}, {"detached", true}});
            EXPECT_TRUE(verify(detached, content));
            EXPECT_FALSE(verify(detached, "Content to verifz"));
        }
    }
}

// A detached message whose list of digest algorithms names one OpenSSL does
// not know cannot be hashed: a coded error, called as often as a page likes.
// OpenSSL 3.0 loses a copy of the content there when it is handed over in a
// memory BIO; the core's valgrind run (core.valgrind) reports such a leak.
TEST_F(CmsTest, AnUnknownDigestIsAnErrorThatCostsNoMemory) {
    const std::string detached = sign(gost(), content, {{"detached", true}});
    // GOST R 34.11-2012 (256 bits), 1.2.643.7.1.1.2.2, the first time the
    // message names it: in the SignedData's digest algorithms.
    const std::string known("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10);
    std::string der = derOf(detached);
    const size_t at = der.find(known);
    ASSERT_NE(at, std::string::npos);
    der[at + known.size() - 1] = '\x7f';
    const std::string unknown = base64Of(der);
    for (int call = 0; call < 3; ++call) {
        try {
            verify(unknown, content, {{"verifyCertificate", false}});
            ADD_FAILURE() << "verified";
        } catch (const Exception& error) {
            EXPECT_EQ(error.errorCode(), KL_PC_DEFAULT_ERROR);
            EXPECT_THAT(error.what(), testing::HasSubstr("digital envelope routines::unsupported"));
        }
    }
    EXPECT_TRUE(verify(detached, content, {{"verifyCertificate", false}}));
}

TEST_F(CmsTest, SignerCertificatesAreLookedUpWhereTheCallerSays) {
    const std::string withCertificate = sign(gost(), content);
    const std::string withoutCertificate = sign(gost(), content, {{"addUserCertificate", false}});
    const char* const notFound = "Signer's certificate not found";

    EXPECT_EQ(badParamsComment([&] { verify(withoutCertificate); }), notFound);
    EXPECT_TRUE(verify(withoutCertificate, "", {}, {gost().certificate}));
    // Given certificates hide those in the message.
    EXPECT_EQ(badParamsComment([&] { verify(withCertificate, "", {}, {rsa().certificate}); }), notFound);
    EXPECT_TRUE(verify(withCertificate, "", {}, {rsa().certificate, gost().certificate}));
}

TEST_F(CmsTest, AnExpiredSignerFailsItsChain) {
    const OpensslMessage expired = opensslSigned(ca(), {"/CN=Expired Signer", true});
    EXPECT_EQ(errorCodeOf([&] { verify(expired.message); }), KL_PC_X509_CERT_HAS_EXPIRED);
    EXPECT_TRUE(verify(expired.message, "", {{"verifyCertificate", false}}));
}

TEST_F(CmsTest, GivenCrlsAreCheckedForTheSigner) {
    // A certificate of its own for the token key, revoked by the intermediate.
    const auto key = crypto->device(slot, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->key(gost().keyId);
    const std::string revokedPem = ca().issueForKey(publicKeyPem(key->getEvpPkey()), {"/CN=Revoked Signer"});
    const std::string revokedHandle = store(revokedPem, 1);
    ca().revoke(revokedPem);
    const std::string crl = ca().crl();

    const std::string revoked =
        first().sign(slot, revokedHandle, {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
    const std::string valid = sign(gost(), content);

    EXPECT_EQ(errorCodeOf([&] { verify(revoked, "", {}, {}, {crl}); }), KL_PC_X509_CERT_REVOKED);
    EXPECT_TRUE(verify(valid, "", {}, {}, {crl}));
    // The same CRL given twice is no error.
    EXPECT_TRUE(verify(valid, "", {}, {}, {crl, crl}));
    // Without CRLs nothing is checked; without chains neither.
    EXPECT_TRUE(verify(revoked));
    EXPECT_TRUE(verify(revoked, "", {{"verifyCertificate", false}}, {}, {crl}));
    // The root's CRL does not cover the intermediate's signers.
    EXPECT_EQ(errorCodeOf([&] { verify(valid, "", {}, {}, {ca().crl(OpensslCa::root)}); }),
              KL_PC_X509_UNABLE_TO_GET_CRL);
    EXPECT_EQ(errorCodeOf([&] { verify(valid, "", {}, {}, {"not a CRL"}); }), KL_PC_PEM_ERROR);
}

// A token failure while the content is hashed on the token, and the code it
// must give. The engine's library queues it under a reason number that CMS
// also uses: CKR_SESSION_CLOSED as 158 (for CMS "verification failure", which
// would answer false), CKR_MECHANISM_INVALID as 138 ("signer certificate not
// found"). A digest whose end fails leaves CMS to compare a digest that was
// never computed: CMS reports that as a content that does not match, which
// must not answer false either. One test each: the software token leaves the
// failed digest open on the session.
struct TokenFailure {
    const char* function;
    CK_RV tokenError;
    int code;
};

void PrintTo(const TokenFailure& failure, std::ostream* out) {
    *out << failure.function << " token error 0x" << std::hex << failure.tokenError << std::dec << ", code "
         << failure.code;
}

class TokenFailureTest : public CmsTest, public testing::WithParamInterface<TokenFailure> {};

TEST_P(TokenFailureTest, IsAnErrorOfItsOwnNotAVerdict) {
    const std::string message = sign(gost(), content);
    soft().addFault(GetParam().function, GetParam().tokenError);
    EXPECT_EQ(errorCodeOf([&] {
                  verify(message, "", {{"useHardwareHash", true}, {"verifyCertificate", false}});
              }),
              GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    CmsVerify, TokenFailureTest,
    testing::Values(TokenFailure{"C_DigestUpdate", CKR_SESSION_CLOSED, KL_PC_SESSION_CLOSED},
                    TokenFailure{"C_DigestUpdate", CKR_MECHANISM_INVALID, KL_PC_MECHANISM_INVALID},
                    TokenFailure{"C_DigestFinal", CKR_DEVICE_ERROR, KL_PC_DEVICE_ERROR}));

TEST_F(CmsTest, TokenHashingVerifiesOneSignerOnly) {
    const std::string single = sign(gost(), content, {{"addSignTime", true}});
    const auto calls = tokenCalls([&] { EXPECT_TRUE(verify(single, "", {{"useHardwareHash", true}})); });
    // The content, the signed attributes and the GOST certificates of the chain.
    EXPECT_GE(callsTo(calls, "C_DigestInit"), 2u);

    const std::string twoSigners = sign(signers()[0], "", {}, single);
    EXPECT_TRUE(verify(twoSigners));
    EXPECT_EQ(errorCodeOf([&] {
                  verify(twoSigners, "", {{"useHardwareHash", true}});
              }),
              KL_PC_CANT_HARDWARE_VERIFY_CMS);
}

}  // namespace
}  // namespace coretest
