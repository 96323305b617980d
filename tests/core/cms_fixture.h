// Fixture of the CMS signing and verification tests.
//
// CmsTest is a CoreTest whose token holds a key pair of every kind of keyKinds,
// each with a user certificate issued by the shared test CA (ca(), an
// OpensslCa with GOST R 34.10-2012 keys). Keys and certificates are made once
// per test program; every test starts from a copy of that token, logged in
// through first(). signers()[k] belongs to keyKinds[k].
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <kl/openssl_ptr.h>

#include "core_fixture.h"
#include "openssl_ca.h"

namespace coretest {

// A token key with its certificate on the token.
struct TokenSigner {
    const KeyKind* kind;
    std::string keyId;
    std::string certificate;  // PEM
    std::string handle;
};

class CmsTest : public CoreTest {
protected:
    void SetUp() override;

    static OpensslCa& ca();
    static const std::vector<TokenSigner>& signers();
    static const TokenSigner& gost() { return signers()[1]; }  // GOST R 34.10-2012 (256)
    static const TokenSigner& rsa() { return signers()[3]; }

    // sign through first(); RSA keys get SHA-256 unless a hash is given.
    std::string sign(const TokenSigner& signer, const std::string& data,
                     const std::map<std::string, bool>& options = {}, const std::string& cms = "",
                     TesmondCore::DataFormat format = TesmondCore::DATA_FORMAT_PLAIN,
                     boost::optional<Pkcs11DeviceBase::HashType> rsaHash = boost::none);
    // verify through first() with the test CA's certificates as CA.
    bool verify(const std::string& cms, const std::string& data = "",
                const std::map<std::string, bool>& options = {},
                const std::vector<std::string>& certificates = {}, const std::vector<std::string>& crls = {});
};

// A call that must fail with the code, and for BadParamsException the comment
// it carries (badParamsComment: "(none)" without one, "" for other errors).
struct ExpectedError {
    const char* what;
    std::function<void()> call;
    int code;
    const char* comment;
};
void expectErrors(const std::vector<ExpectedError>& cases);

// The digest of the bytes under the named OpenSSL digest.
std::vector<uint8_t> digestOf(const std::string& bytes, const char* digestName);
// A key's public part as PEM "PUBLIC KEY".
std::string publicKeyPem(EVP_PKEY* key);
// A message given as Base64 text, parsed.
Openssl::Ptr<CMS_ContentInfo> parse(const std::string& base64);
// The DER bytes of Base64 text, and back in lines of 64 characters.
std::string derOf(const std::string& base64);
std::string base64Of(const std::string& der);
// Whether the first recipient of the encrypted message (Base64) is the certificate's (PEM).
bool firstRecipientIs(const std::string& message, const std::string& certificate);
// The Base64 text laid out otherwise, as pages get messages from elsewhere:
// in one line (JSON strips line breaks), with and without a line end after
// it, in lines of 1,024 characters, in lines of 76 ending with CR LF, in PEM
// armour in lines and in one line, after MIME header lines and a blank line,
// before a mail signature, and both around one line with CR LF; each with
// what it is.
std::vector<std::pair<std::string, std::string>> otherLayouts(const std::string& base64);
// The message with one byte of a signer's signature, or of the content it
// holds, changed.
std::string withChangedSignature(const std::string& base64, int signer = 0);
std::string withChangedContent(const std::string& base64);

}  // namespace coretest
