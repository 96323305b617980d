// OpenSSL's error queue across the core's operations: each starts from an empty
// queue on its thread and one that succeeds leaves nothing behind, so the code
// of a failure is its own whatever ran before it.
#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "Certificate.h"
#include "cms_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using objtest::CertSpec;

// A key id no key of the token has.
const char* const kMissingKey = "0b:ad";

// A certificate text that holds no certificate.
const char* const kNoCertificate = "AAAA";

// Fixture over CmsTest that adds an openssl command-line helper and two builders: one for token
// certificates OpenSSL rejects, one for content encrypted to two recipients.
class ErrorQueueTest : public CmsTest {
protected:
    // A certificate of the token key that OpenSSL 3 marks invalid: two
    // keyUsage extensions.
    std::string invalidCertificate(const TokenSigner& signer, const std::string& serialHex = "0DD1") {
        CertSpec wanted;
        // Serials must differ for each import to store a new certificate; the default 0DD1 is read
        // back as "0D:D1" at the end of the second test.
        wanted.serialHex = serialHex;
        wanted.extensions = {{NID_key_usage, "digitalSignature"}, {NID_key_usage, "keyEncipherment"}};
        return certify(signer.keyId, wanted);
    }

    // Content encrypted by the core for a certificate openssl made and then
    // the token's certificate.
    std::string forTwo(const std::string& algorithm, const TokenSigner& signer,
                       const boost::optional<B::CipherAlgorithm>& cipher) {
        // Writes other.pem, which the next line reads. The token's certificate is listed second,
        // so decryption has to pass over a recipient it cannot open before it reaches the token's
        // key.
        cli.makeRecipient("other", algorithm);
        return first().cmsEncrypt(slot, "", {cli.read("other.pem"), signer.certificate}, "content", cipher,
                                  {});
    }

    OpensslCli cli;
};

// Pairs every call that must succeed with every call that must fail, so no leftover entry from any
// success can change the code of a later failure.
TEST_F(ErrorQueueTest, AfterEverySuccessFailuresGiveTheirOwnCodes) {
    // The inputs are built before the loop, so only the listed calls run between the checks.
    const std::string gostForTwo = forTwo("gost2012_256", gost(), boost::none);
    const std::string rsaForTwo = forTwo("RSA", rsa(), B::CIPHER_ALGORITHM_AES256);
    const std::string signedMessage = sign(gost(), "content");
    const std::string invalid = invalidCertificate(gost());
    // Each import stores a new one.
    const std::vector<std::string> toImport = {invalidCertificate(gost(), "1D"),
                                               invalidCertificate(gost(), "2D")};
    // Advanced by the import success each time it runs. That success runs once per failure, two
    // times in all, so it takes the certificates with serials 1D and then 2D; a third failure
    // would make at() throw and fail ASSERT_NO_THROW.
    size_t imported = 0;
    // An issuer alternative name that does not decode is printed as its bytes.
    CertSpec undecodable;
    // 02 01 05 is a DER INTEGER of value 5, where the extension expects a sequence of names.
    undecodable.rawExtensions = {{"2.5.29.18", {0x02, 0x01, 0x05}}};
    const std::string oddExtension = objtest::pem(objtest::makeCertificate(undecodable).get());
    // Builds "01:01:…:01", 32 bytes in colon hex (95 characters), the length of a 256-bit GOST
    // digest for rawSign.
    const std::string hash32Hex = [] {
        std::string hex;
        for (int k = 0; k < 32; ++k) hex += k ? ":01" : "01";
        return hex;
    }();

    // Each name goes into the trace; each call must return without throwing.
    const struct {
        const char* name;
        std::function<void()> call;
    } successes[] = {
        {"enumerateDevices", [&] { first().enumerateDevices(); }},
        {"device label", [&] { first().getDeviceInfo<B::TOKEN_INFO_LABEL>(slot); }},
        {"PIN change", [&] { first().changePin(slot, kUserPin, kUserPin); }},
        {"generateKeyPair", [&] { generate(first(), keyKinds[0]); }},
        {"setKeyLabel", [&] { first().setKeyLabel(slot, gost().keyId, "label"); }},
        {"importCertificate of an invalid certificate",
         [&] { first().importCertificate(slot, toImport.at(imported++), 0); }},
        {"parseCertificate of a token certificate", [&] { first().parseCertificate(slot, gost().handle); }},
        {"parseCertificateFromString of an invalid certificate",
         [&] { first().parseCertificateFromString(invalid); }},
        {"parseCertificateFromString with an undecodable extension",
         [&] { first().parseCertificateFromString(oddExtension); }},
        {"sign, GOST", [&] { sign(gost(), "content"); }},
        {"sign, RSA", [&] { sign(rsa(), "content"); }},
        {"verify", [&] { verify(signedMessage); }},
        {"cmsEncrypt",
         [&] { first().cmsEncrypt(slot, "", {gost().certificate}, "content", boost::none, {}); }},
        {"cmsDecrypt, GOST, the token's key second",
         [&] { EXPECT_EQ(first().cmsDecrypt(slot, gost().keyId, gostForTwo), "content"); }},
        {"cmsDecrypt, RSA, the token's key second",
         [&] { EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId, rsaForTwo), "content"); }},
        {"digest", [&] { first().digest(slot, B::HASH_TYPE_GOST3411_12_256, "data", {}); }},
        {"rawSign", [&] { first().rawSign(slot, gost().keyId, hash32Hex, boost::none, {}); }},
        {"getPublicKeyValue", [&] { first().getPublicKeyValue(slot, gost().keyId, {}); }},
        {"createPkcs10",
         [&] {
             // Requests a certificate with subject CN=Requester and an extKeyUsage of clientAuth
             // and one more OID, hashed with GOST R 34.11-2012 256.
             first().createPkcs10(slot, gost().keyId, {{{"rdn", "CN"}, {"value", "Requester"}}},
                                  {{"extKeyUsage", {false, {"clientAuth", "1.3.6.1.5.5.7.3.4"}}}},
                                  boost::none, B::HASH_TYPE_GOST3411_12_256, {}, {});
         }},
    };
    // Each after a success of its own: a failure clears the queue.
    const struct {
        const char* name;
        std::function<void()> call;
        // The code errorCodeOf must report for this failure.
        int code;
    } failures[] = {
        {"a missing key", [&] { first().cmsDecrypt(slot, kMissingKey, "MAA="); }, KL_PC_KEY_NOT_FOUND},
        {"no certificate", [&] { first().importCertificate(slot, "", 0); }, KL_PC_ASN1_ERROR},
    };
    // 19 successes times 2 failures gives 38 runs; the generateKeyPair success runs twice and
    // leaves two new keys.
    for (const auto& success : successes) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(success.name) + ", then " + failure.name);
            ASSERT_NO_THROW(success.call());
            // ERR_peek_error returns 0 only on an empty queue; otherwise the message shows the
            // entry that was left.
            EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_error_string(ERR_peek_error(), nullptr);
            EXPECT_EQ(errorCodeOf(failure.call), failure.code);
        }
    }

    // Whatever another user of OpenSSL left on the thread is no part of an answer.
    for (const auto& failure : failures) {
        SCOPED_TRACE(std::string("a foreign error, then ") + failure.name);
        // Puts a CMS error on this thread's queue first. If the core reported the oldest entry, it
        // would answer with this foreign error instead of the failure's own code.
        ERR_raise(ERR_LIB_CMS, CMS_R_DECRYPT_ERROR);
        EXPECT_EQ(errorCodeOf(failure.call), failure.code);
    }
}

// Each case lets the invalid certificate pass through an operation and then fails later. The code
// expected is that of the later fault, not one left behind by the invalid certificate.
TEST_F(ErrorQueueTest, OperationsGoOnFromAnInvalidCertificateToFailuresOfTheirOwn) {
    const std::string invalid = invalidCertificate(gost());
    const std::string message = sign(gost(), "content");
    // Root and intermediate, so the chain of the signer's certificate can be built when it is
    // given explicitly.
    const std::vector<std::string> authorities = {ca().rootCertificate(), ca().intermediateCertificate()};
    // A message that carries it beside the signer's certificate, to be co-signed.
    const std::string carrying = first().sign(slot, gost().handle, {invalid}, "content", "", boost::none,
                                              TesmondCore::DATA_FORMAT_PLAIN, {});
    // Empty content plus carrying as the existing message adds a second signature to carrying.
    const auto coSign = [&](const std::vector<std::string>& certificates,
                            const std::map<std::string, bool>& options) {
        first().sign(slot, gost().handle, certificates, "", carrying, boost::none,
                     TesmondCore::DATA_FORMAT_PLAIN, options);
    };
    const struct {
        const char* name;
        // Null for cases whose failure comes from kNoCertificate instead of the token.
        const char* fault;  // a token function that fails with CKR_DEVICE_ERROR, if any
        std::function<void()> call;
        int code;
    } cases[] = {
        {"import", "C_CreateObject", [&] { first().importCertificate(slot, invalid, 0); },
         KL_PC_DEVICE_ERROR},
        {"verify with it as a CA certificate, then the token fails", "C_DigestUpdate",
         [&] {
             first().verify(slot, message, "", {}, {invalid}, {},
                            {{"useHardwareHash", true}, {"verifyCertificate", false}});
         },
         KL_PC_DEVICE_ERROR},
        {"sign with it among the certificates, then a certificate text without one", nullptr,
         [&] {
             first().sign(slot, gost().handle, {invalid, kNoCertificate}, "content", "", boost::none,
                          TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_ASN1_ERROR},
        {"sign with it among the certificates, then the token fails", "C_Sign",
         [&] {
             first().sign(slot, gost().handle, {invalid}, "content", "", boost::none,
                          TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_DEVICE_ERROR},
        {"co-sign a message that carries it, then the token fails", "C_Sign", [&] { coSign({}, {}); },
         KL_PC_DEVICE_ERROR},
        {"co-sign a message that carries it, without the signer's certificate but with another, then "
         "the token fails",
         "C_Sign",
         [&] {
             coSign({rsa().certificate}, {{"addUserCertificate", false}});
         },
         KL_PC_DEVICE_ERROR},
        {"verify with it as a signer's certificate", nullptr,
         [&] {
             // The invalid certificate comes first and is taken; the ASN.1 error must come only
             // from the text that holds no certificate.
             first().verify(slot, message, "", {invalid, kNoCertificate}, authorities, {}, {});
         },
         KL_PC_ASN1_ERROR},
        {"verify with it as a CA certificate", nullptr,
         [&] {
             first().verify(slot, message, "", {}, {invalid, kNoCertificate}, {}, {});
         },
         KL_PC_ASN1_ERROR},
        {"encrypt to it", nullptr,
         [&] {
             first().cmsEncrypt(slot, "", {invalid, kNoCertificate}, "content", boost::none, {});
         },
         KL_PC_ASN1_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // addFault makes the named token function return CKR_DEVICE_ERROR. clearFaults after every
        // case lets the next one run against a working token.
        if (c.fault) soft().addFault(c.fault, CKR_DEVICE_ERROR);
        EXPECT_EQ(errorCodeOf(c.call), c.code);
        soft().clearFaults();
    }

    // The token's copy of it is compared with the next certificate stored.
    const std::string stored = first().importCertificate(slot, invalid, 0);
    // Makes the next store fail after the first copy of the invalid certificate is already on the
    // token.
    soft().addFault("C_CreateObject", CKR_DEVICE_ERROR);
    EXPECT_EQ(errorCodeOf([&] { first().importCertificate(slot, invalidCertificate(gost(), "0DD2"), 0); }),
              KL_PC_DEVICE_ERROR);
    soft().clearFaults();
    // The failed store of serial 0DD2 left the earlier stored copy unchanged: it still parses with
    // serial 0D:D1.
    EXPECT_EQ(first().parseCertificate(slot, stored).serialNumber, "0D:D1");
}

}  // namespace
}  // namespace coretest
