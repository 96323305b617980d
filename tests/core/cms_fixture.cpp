/*
 * Supplies the CMS fixture and the helpers its tests share. SetUp makes one token key with a user
 * certificate per key kind in the first test, then saves the token's state file; each later test
 * writes that file back before CoreTest::SetUp, so it starts with the same keys and certificates
 * without making them again. sign and verify go through first() with the defaults the header
 * describes. The free helpers convert between Base64 and DER, parse messages with OpenSSL, and
 * make copies of a message with one byte flipped or its text laid out in other ways.
 */
#include "cms_fixture.h"

#include <openssl/pem.h>

#include "Certificate.h"
#include "Exception.h"
#include "PrivateKey.h"

namespace coretest {
namespace {

using softtoken::testing::Bytes;

// A function-local static keeps the signers for the whole test program; it is filled once, in the
// first SetUp.
std::vector<TokenSigner>& madeSigners() {
    static std::vector<TokenSigner> made;
    return made;
}

// The token's state file once the signers were made.
Bytes& signersState() {
    // Empty until the first SetUp has made every signer, and so also the sign that they still need
    // making.
    static Bytes state;
    return state;
}

}  // namespace

// Writes the key to a memory BIO and reads the text back; a failed write is recorded as a test
// failure.
std::string publicKeyPem(EVP_PKEY* key) {
    const Openssl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    return objtest::bioText(bio.get());
}

// Made on first use and shared by every test, so every signer's certificate is issued by one
// authority.
OpensslCa& CmsTest::ca() {
    static OpensslCa authority;
    return authority;
}

const std::vector<TokenSigner>& CmsTest::signers() {
    return madeSigners();
}

void CmsTest::SetUp() {
    const std::string stateFile = soft().stateDir() + "/state";
    // Writing the saved file before CoreTest::SetUp means the token it opens already holds the
    // signers' keys and certificates.
    if (!signersState().empty()) softtoken::testing::writeFile(stateFile, signersState());
    CoreTest::SetUp();
    login(first());
    // Later tests stop here, as the signers already exist in the restored state.
    if (!signersState().empty()) return;

    std::vector<TokenSigner> made;
    // One signer per keyKinds entry in the same order, which lets signers()[k] belong to
    // keyKinds[k].
    for (const KeyKind& kind : keyKinds) {
        TokenSigner signer{&kind, generate(first(), kind), "", ""};
        // Reads the generated key back from the device to take its public part for the certificate
        // request.
        const auto key = crypto->device(slot, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->key(signer.keyId);
        signer.certificate =
            ca().issueForKey(publicKeyPem(key->getEvpPkey()), {std::string("/CN=") + kind.name});
        // Stored as a user certificate, category 1, so it is linked to its key.
        signer.handle = store(signer.certificate, 1);
        made.push_back(signer);
    }
    // Saved only after every signer is stored; if any step throws first, the state stays empty and
    // the next test makes them all again.
    madeSigners() = made;
    signersState() = softtoken::testing::readFile(stateFile);
}

std::string CmsTest::sign(const TokenSigner& signer, const std::string& data,
                          const std::map<std::string, bool>& options, const std::string& cms,
                          TesmondCore::DataFormat format,
                          boost::optional<Pkcs11DeviceBase::HashType> rsaHash) {
    // Only RSA keys get a default hash; other kinds keep no hash.
    if (signer.kind->keyType == EVP_PKEY_RSA && !rsaHash) rsaHash = Pkcs11DeviceBase::HASH_TYPE_SHA256;
    return first().sign(slot, signer.handle, {}, data, cms, rsaHash, format, options);
}

bool CmsTest::verify(const std::string& cms, const std::string& data,
                     const std::map<std::string, bool>& options, const std::vector<std::string>& certificates,
                     const std::vector<std::string>& crls) {
    // Passes the CA's root and intermediate as the CA certificates, with the caller's certificates
    // and CRLs beside them.
    return first().verify(slot, cms, data, certificates,
                          {ca().rootCertificate(), ca().intermediateCertificate()}, crls, options);
}

// Hashes the bytes in one EVP_Digest call; a failed digest is recorded as a test failure.
std::vector<uint8_t> digestOf(const std::string& bytes, const char* digestName) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_get_digestbyname(digestName), nullptr),
              1);
    return std::vector<uint8_t>(out, out + length);
}

std::string derOf(const std::string& base64) {
    // Length -1 makes the memory buffer take the text up to its terminating NUL; the Base64 filter
    // decodes as it is read.
    Openssl::Ptr<BIO> chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(base64.data(), -1)));
    std::string der;
    char buffer[4096];
    // Reads decoded bytes in pieces of up to 4096 until the filter answers 0 or less.
    for (int n; (n = BIO_read(chain.get(), buffer, sizeof buffer)) > 0;) der.append(buffer, n);
    return der;
}

std::string base64Of(const std::string& der) {
    BIO* memory = BIO_new(BIO_s_mem());
    Openssl::Ptr<BIO> chain(BIO_push(BIO_new(BIO_f_base64()), memory));
    BIO_write(chain.get(), der.data(), static_cast<int>(der.size()));
    (void)BIO_flush(chain.get());
    // Reads the memory BIO directly, since reading through the filter would decode it.
    return objtest::bioText(memory);
}

bool firstRecipientIs(const std::string& message, const std::string& certificate) {
    const Openssl::Ptr<CMS_ContentInfo> cms = parse(message);
    // A message that does not parse gives no recipients, so the answer is false.
    STACK_OF(CMS_RecipientInfo)* recipients = cms ? CMS_get0_RecipientInfos(cms.get()) : nullptr;
    EXPECT_GT(sk_CMS_RecipientInfo_num(recipients), 0);
    // The comparison is made with OpenSSL's key transport recipient check against the
    // certificate's X509.
    return sk_CMS_RecipientInfo_num(recipients) > 0 &&
           CMS_RecipientInfo_ktri_cert_cmp(sk_CMS_RecipientInfo_value(recipients, 0),
                                           Certificate(certificate, 0).x509()) == 0;
}

// Removes every CR and LF first, so each layout is built from the bare Base64 characters.
std::vector<std::pair<std::string, std::string>> otherLayouts(const std::string& base64) {
    std::string characters;
    for (char c : base64)
        if (c != '\n' && c != '\r') characters += c;
    // Cuts the characters into lines of the given width, each followed by the given end; the last
    // line may be shorter.
    const auto lines = [&](size_t width, const std::string& end) {
        std::string text;
        for (size_t at = 0; at < characters.size(); at += width) text += characters.substr(at, width) + end;
        return text;
    };
    // A MIME body as mail and openssl's S/MIME output carry a message, and
    // a signature after it (its last line could pass for Base64).
    const std::string headers = "MIME-Version: 1.0\n"
                                "Content-Disposition: attachment; filename=\"smime.p7m\"\n"
                                "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"\n"
                                "Content-Transfer-Encoding: base64\n\n";
    const std::string signature = "\n-- \nA. Sender, Example Ltd.\nSender\n";
    // Turns every LF into CR LF, the blank line after the headers included.
    const auto crlf = [](const std::string& text) {
        std::string ended;
        for (char c : text) ended += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return ended;
    };
    return {{"one line", characters},
            {"one line, then a line end", characters + "\n"},
            {"lines of 1024", lines(1024, "\n")},
            {"lines of 76 with CR LF", lines(76, "\r\n")},
            {"PEM", "-----BEGIN CMS-----\n" + lines(64, "\n") + "-----END CMS-----\n"},
            {"PEM in one line", "-----BEGIN CMS-----" + characters + "-----END CMS-----"},
            {"header lines first", headers + lines(76, "\n")},
            {"text after", lines(64, "\n") + signature},
            {"header lines first, one line, text after, CR LF", crlf(headers + characters + signature)}};
}

// Decodes the Base64, then parses the DER; a failed parse gives a null pointer and a test failure.
Openssl::Ptr<CMS_ContentInfo> parse(const std::string& base64) {
    const std::string der = derOf(base64);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    Openssl::Ptr<CMS_ContentInfo> message(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    EXPECT_NE(message, nullptr);
    return message;
}

namespace {

// The message with one byte of the octets that change() picks flipped.
std::string changed(const std::string& base64,
                    const std::function<ASN1_OCTET_STRING*(CMS_ContentInfo*)>& pick) {
    const Openssl::Ptr<CMS_ContentInfo> message = parse(base64);
    ASN1_OCTET_STRING* octets = message ? pick(message.get()) : nullptr;
    EXPECT_NE(octets, nullptr);
    // With nothing to change, the message is returned as it was.
    if (!octets || ASN1_STRING_length(octets) == 0) return base64;
    // Flips the lowest bit of the middle byte in place: of 64 signature bytes, byte 32 changes.
    const_cast<unsigned char*>(ASN1_STRING_get0_data(octets))[ASN1_STRING_length(octets) / 2] ^= 0x01;
    unsigned char* der = nullptr;
    // Re-encodes the changed message; i2d allocates the buffer, which owned frees, and a failed
    // encoding gives empty text.
    const int length = i2d_CMS_ContentInfo(message.get(), &der);
    const Openssl::Ptr<unsigned char> owned(der);
    return base64Of(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0)));
}

}  // namespace

// signer counts from 0 in the message's order of SignerInfos.
std::string withChangedSignature(const std::string& base64, int signer) {
    return changed(base64, [signer](CMS_ContentInfo* message) {
        return CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(message), signer));
    });
}

std::string withChangedContent(const std::string& base64) {
    return changed(base64, [](CMS_ContentInfo* message) {
        // A detached message holds no content, which makes the expectation in changed() fail.
        ASN1_OCTET_STRING** content = CMS_get0_content(message);
        return content ? *content : nullptr;
    });
}

// Each call runs twice, once for its code and once for its comment, so it must fail the same way
// both times.
void expectErrors(const std::vector<ExpectedError>& cases) {
    for (const ExpectedError& error : cases) {
        SCOPED_TRACE(error.what);
        EXPECT_EQ(errorCodeOf(error.call), error.code);
        EXPECT_EQ(badParamsComment(error.call), error.comment);
    }
}

}  // namespace coretest
