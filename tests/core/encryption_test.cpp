// CMS encryption to recipient certificates and decryption with token keys:
// messages the core makes open with the openssl command line, messages the
// command line makes open with the core, and the recipient and cipher rules.
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>

#include <kl/openssl_ptr.h>

#include "Util.h"
#include "cms_fixture.h"
#include "openssl_cli.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

// Content with NUL bytes, longer than a Base64 line and a cipher block.
const char kContentBytes[] = "secret\0payload\xff\x01 of the page, over several blocks of every cipher";
const std::string kContent(kContentBytes, sizeof kContentBytes - 1);

// The message (Base64) with its first two recipients' entries in the other
// order. BER allows the entries of a SET in any order; DER, which OpenSSL
// writes, sorts them by their encodings, so a shorter entry comes first.
std::string withFirstRecipientsSwapped(const std::string& base64) {
    std::string der = derOf(base64);
    size_t at = 0;
    // Steps over an element's header (one-byte tags only); its content length, npos when indefinite.
    const auto header = [&] {
        ++at;
        const auto first = static_cast<unsigned char>(der.at(at++));
        if (first == 0x80) return std::string::npos;
        if (first < 0x80) return static_cast<size_t>(first);
        size_t length = 0;
        for (int n = first & 0x7F; n > 0; --n)
            length = length << 8 | static_cast<unsigned char>(der.at(at++));
        return length;
    };
    const auto skip = [&] { at += header(); };
    header();                                                    // ContentInfo
    skip();                                                      // its content type
    header();                                                    // [0]
    header();                                                    // EnvelopedData
    skip();                                                      // version
    if (static_cast<unsigned char>(der.at(at)) == 0xA0) skip();  // originator information
    header();                                                    // the recipients' SET
    const size_t first = at;
    skip();
    const size_t second = at;
    skip();
    der.replace(first, at - first, der.substr(second, at - second) + der.substr(first, second - first));
    return base64Of(der);
}

class EncryptionTest : public CoreTest {
protected:
    // Base64 lines of 64 characters, each ending with a newline.
    static void expectBase64Lines(const std::string& text) {
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const size_t length = end - start;
            if (end + 1 < text.size())
                EXPECT_EQ(length, 64u);
            else
                EXPECT_LE(length, 64u);
            start = end + 1;
        }
    }

    // The message of the core's Base64 text, as DER in name.der.
    std::string derFile(const std::string& base64, const std::string& name) {
        cli.write(name + ".b64", base64);
        cli.openssl("base64 -d -in " + cli.file(name + ".b64") + " -out " + cli.file(name + ".der"));
        return cli.file(name + ".der");
    }

    // The content-encryption algorithm of a DER message as openssl names it.
    std::string contentCipherOf(const std::string& der) {
        const std::string printed = cli.openssl("cms -cmsout -print -inform DER -in " + der);
        const size_t field = printed.find("contentEncryptionAlgorithm:");
        const size_t name = printed.find("algorithm: ", field);
        if (field == std::string::npos || name == std::string::npos) return "";
        const size_t start = name + 11;
        return printed.substr(start, printed.find(" (", start) - start);
    }

    // A message openssl encrypts for the certificates, in the Base64 lines the core writes.
    std::string opensslMessage(const std::string& cipherOption,
                               const std::vector<std::string>& certificateFiles,
                               const std::string& content = kContent) {
        cli.write("content", content);
        std::string recipients;
        for (const std::string& file : certificateFiles) recipients += " " + file;
        cli.openssl("cms -encrypt -engine gost -binary " + cipherOption + " -in " + cli.file("content") +
                    " -outform DER -out " + cli.file("sent.der") + recipients);
        cli.openssl("base64 -in " + cli.file("sent.der") + " -out " + cli.file("sent.b64"));
        return cli.read("sent.b64");
    }

    // The result codes of the token's key-transport steps while the key decrypts the message:
    // C_UnwrapKey for a GOST key, C_Decrypt for an RSA key, one per recipient tried.
    std::vector<CK_RV> keyTransportsOnToken(const std::string& keyId, const std::string& message, bool rsa) {
        std::vector<CK_RV> results;
        for (const auto& call :
             tokenCalls([&] { EXPECT_EQ(first().cmsDecrypt(slot, keyId, message), kContent); }))
            if (call.function == (rsa ? "C_Decrypt" : "C_UnwrapKey")) results.push_back(call.rv);
        return results;
    }

    std::string encrypt(const std::vector<std::string>& recipients,
                        const boost::optional<B::CipherAlgorithm>& cipher,
                        const std::map<std::string, bool>& options = {}) {
        return first().cmsEncrypt(slot, "", recipients, kContent, cipher, options);
    }

    OpensslCli cli;
};

TEST_F(EncryptionTest, MessagesForOpensslRecipientsDecryptWithOpenssl) {
    // Codes 1 and 2 are Triple and single DES, the other way round from their names.
    const struct {
        const char* algorithm;
        boost::optional<B::CipherAlgorithm> cipher;
        const char* contentCipher;  // as openssl prints it
    } cases[] = {
        {"gost2001", boost::none, "GOST 28147-89"},
        {"gost2012_256", boost::none, "GOST 28147-89"},
        {"RSA", B::CIPHER_ALGORITHM_DES, "des-ede3-cbc"},
        {"RSA", B::CIPHER_ALGORITHM_3DES, "des-cbc"},
        {"RSA", B::CIPHER_ALGORITHM_AES128, "aes-128-cbc"},
        {"RSA", B::CIPHER_ALGORITHM_AES192, "aes-192-cbc"},
        {"RSA", B::CIPHER_ALGORITHM_AES256, "aes-256-cbc"},
    };
    login(first());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.contentCipher);
        cli.makeRecipient(c.algorithm, c.algorithm);
        const std::string message = encrypt({cli.read(std::string(c.algorithm) + ".pem")}, c.cipher);
        expectBase64Lines(message);
        const std::string der = derFile(message, "message");
        // Streamed BER: the outer SEQUENCE has an indefinite length.
        const auto bytes = cli.readBytes("message.der");
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], 0x30);
        EXPECT_EQ(bytes[1], 0x80);

        EXPECT_EQ(contentCipherOf(der), c.contentCipher);
        // Single DES lives in OpenSSL 3's legacy provider.
        cli.openssl("cms -decrypt -engine gost -provider default -provider legacy -binary -inform DER -in " +
                    der + " -inkey " + cli.file(std::string(c.algorithm) + ".key") + " -out " +
                    cli.file("plain"));
        EXPECT_EQ(cli.read("plain"), kContent);
    }
}

TEST_F(EncryptionTest, TokenKeysDecryptWhatOpensslAndTheCoreEncrypt) {
    // The key kinds in keyKinds' order, as openssl names them.
    const char* const opensslAlgorithms[] = {"gost2001", "gost2012_256", "gost2012_512", "RSA"};
    login(first());
    for (size_t k = 0; k < keyKinds.size(); ++k) {
        const KeyKind& kind = keyKinds[k];
        SCOPED_TRACE(kind.name);
        const bool rsa = kind.keyType == NID_rsaEncryption;
        const std::string id = generate(first(), kind);
        const std::string certificate = certify(id);
        cli.write("token.pem", certificate);

        const std::string cipherOption = rsa ? "-aes256" : "-gost89";
        const std::string fromOpenssl = opensslMessage(cipherOption, {cli.file("token.pem")});
        EXPECT_EQ(first().cmsDecrypt(slot, id, fromOpenssl), kContent);

        // Another key of the same algorithm is the first recipient: the token is asked for it
        // first and refuses, then opens the token key's own. Recipients are kept in the order of
        // their encodings, so the token key's certificate gets a long issuer name.
        objtest::CertSpec longIssuer;
        longIssuer.issuer = {{"CN", "Core Test CA, a long name to sort its recipients last"}};
        const std::string lastCertificate = certify(id, longIssuer);
        cli.write("token.pem", lastCertificate);
        cli.makeRecipient("other", opensslAlgorithms[k]);
        const std::string forBoth[] = {
            opensslMessage(cipherOption, {cli.file("other.pem"), cli.file("token.pem")}),
            encrypt({cli.read("other.pem"), lastCertificate},
                    rsa ? boost::make_optional(B::CIPHER_ALGORITHM_AES256) : boost::none)};
        for (const std::string& message : forBoth) {
            SCOPED_TRACE(&message == &forBoth[0] ? "made by openssl" : "made by the core");
            ASSERT_TRUE(firstRecipientIs(message, cli.read("other.pem")));
            const std::vector<CK_RV> transports = keyTransportsOnToken(id, message, rsa);
            ASSERT_EQ(transports.size(), 2u);
            EXPECT_NE(transports[0], static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(transports[1], static_cast<CK_RV>(CKR_OK));
        }

        // Every cipher code the recipient allows comes back through the token key.
        const std::vector<boost::optional<B::CipherAlgorithm>> ciphers =
            rsa ? std::vector<boost::optional<B::CipherAlgorithm>>{B::CIPHER_ALGORITHM_DES,
                                                                   B::CIPHER_ALGORITHM_3DES,
                                                                   B::CIPHER_ALGORITHM_AES128,
                                                                   B::CIPHER_ALGORITHM_AES192,
                                                                   B::CIPHER_ALGORITHM_AES256}
                : std::vector<boost::optional<B::CipherAlgorithm>>{boost::none};
        for (const auto& cipher : ciphers) {
            SCOPED_TRACE(cipher ? *cipher : 0);
            EXPECT_EQ(first().cmsDecrypt(slot, id, encrypt({certificate}, cipher)), kContent);
        }
    }
}

// An RSA recipient's entry is as long as its key's modulus. An entry longer
// than the token key's (a message for somebody else's larger key) is refused
// before the token is asked, with the token's own answer to such an entry,
// and nothing is written past the buffer of the key's size (the sanitizer
// pass and core.valgrind watch it). Beside the token key's own entry, in
// either order, it leaves the message to open.
TEST_F(EncryptionTest, RsaEntriesLongerThanTheTokenKeyAreRefusedBeforeTheToken) {
    login(first());
    const std::string id = generate(first(), keyKinds[3]);  // RSA, 1024 bits
    const std::string certificate = certify(id);
    cli.write("token.pem", certificate);
    cli.makeRecipient("peer2048", "RSA", "2048");
    cli.makeRecipient("peer4096", "RSA", "4096");

    const std::string forPeer = opensslMessage("-aes256", {cli.file("peer4096.pem")});
    const auto calls = tokenCalls([&] {
        try {
            first().cmsDecrypt(slot, id, forPeer);
            ADD_FAILURE() << "decrypted";
        } catch (const OpensslException& e) {
            EXPECT_EQ(e.errorCode(), KL_PC_DEFAULT_ERROR);
            EXPECT_NE(std::string(e.what()).find("Encrypted data len range"), std::string::npos) << e.what();
        }
    });
    for (const auto& call : calls)
        for (const char* keyUse : {"C_DecryptInit", "C_Decrypt"}) EXPECT_NE(call.function, keyUse);

    const std::string sorted = opensslMessage("-aes256", {cli.file("peer2048.pem"), cli.file("token.pem")});
    const std::string peerFirst = withFirstRecipientsSwapped(sorted);
    ASSERT_TRUE(firstRecipientIs(sorted, certificate));
    ASSERT_TRUE(firstRecipientIs(peerFirst, cli.read("peer2048.pem")));
    for (const std::string& message : {sorted, peerFirst}) {
        SCOPED_TRACE(&message == &sorted ? "token key's entry first" : "peer's entry first");
        EXPECT_EQ(first().cmsDecrypt(slot, id, message), kContent);
    }
}

TEST_F(EncryptionTest, MessagesAreReadInLinesOfAnyLengthOrInOne) {
    login(first());
    const std::string id = generate(first(), keyKinds[1]);
    const std::string certificate = certify(id);
    cli.write("token.pem", certificate);
    // Long enough for lines longer than the 1,023 characters OpenSSL's Base64 filter read.
    std::string content;
    for (int k = 0; k < 2000; ++k) content += static_cast<char>(k * 7);
    const std::string messages[] = {opensslMessage("-gost89", {cli.file("token.pem")}, content),
                                    first().cmsEncrypt(slot, "", {certificate}, content, boost::none, {})};
    for (const std::string& message : messages)
        for (const auto& layout : otherLayouts(message)) {
            SCOPED_TRACE(layout.first);
            EXPECT_NO_THROW(EXPECT_EQ(first().cmsDecrypt(slot, id, layout.second), content));
        }

    // openssl's S/MIME output as it writes it: header lines ("MIME-Version:
    // 1.0" first), a blank line, then the Base64.
    cli.write("content", content);
    cli.openssl("cms -encrypt -engine gost -binary -gost89 -in " + cli.file("content") + " -out " +
                cli.file("sent.smime") + " " + cli.file("token.pem"));
    const std::string smime = cli.read("sent.smime");
    ASSERT_EQ(smime.rfind("MIME-Version: 1.0\n", 0), 0u);
    EXPECT_EQ(first().cmsDecrypt(slot, id, smime), content);
}

TEST_F(EncryptionTest, Base64ContentIsDecodedFirst) {
    login(first());
    const std::string id = generate(first(), keyKinds[1]);
    const std::string certificate = certify(id);
    const std::string encoded = "c2VjcmV0AGJ5dGVz\n";  // "secret\0bytes"
    const std::string message =
        first().cmsEncrypt(slot, "", {certificate}, encoded, boost::none, {{"base64", true}});
    EXPECT_EQ(first().cmsDecrypt(slot, id, message), std::string("secret\0bytes", 12));
    const std::string plain =
        first().cmsEncrypt(slot, "", {certificate}, encoded, boost::none, {{"base64", false}});
    EXPECT_EQ(first().cmsDecrypt(slot, id, plain), encoded);
    EXPECT_EQ(errorCodeOf([&] {
                  first().cmsEncrypt(slot, "", {certificate}, "@@@@", boost::none, {{"base64", true}});
              }),
              KL_PC_BASE64_DECODE_FAILED);
}

TEST_F(EncryptionTest, AnEmptyRecipientListMakesAGostMessageForNobody) {
    login(first());
    const std::string message = encrypt({}, boost::none);
    const std::vector<uint8_t> der = Base64::decode<std::vector<uint8_t>>(message);
    const unsigned char* next = der.data();
    const Openssl::Ptr<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(der.size())));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms.get())), 0);
    EXPECT_EQ(contentCipherOf(derFile(message, "nobody")), "GOST 28147-89");
}

TEST_F(EncryptionTest, RecipientAndCipherRulesInTheOrderOfTheChecks) {
    cli.makeRecipient("gost", "gost2012_256");
    cli.makeRecipient("gost2001", "gost2001");
    cli.makeRecipient("rsa", "RSA");
    const std::string gost = cli.read("gost.pem"), gost2001 = cli.read("gost2001.pem"),
                      rsa = cli.read("rsa.pem");
    const auto comment = [&](const std::vector<std::string>& recipients,
                             const boost::optional<B::CipherAlgorithm>& cipher) {
        return badParamsComment([&] { encrypt(recipients, cipher); });
    };

    // Argument checks come before the device lookup and the login check.
    EXPECT_EQ(badParamsComment([&] { first().cmsEncrypt(slot + 7, "x", {gost}, kContent, boost::none, {}); }),
              "(none)");
    EXPECT_EQ(badParamsComment([&] { first().cmsEncrypt(slot + 7, "", {gost}, "", boost::none, {}); }),
              "(none)");
    EXPECT_EQ(errorCodeOf([&] { encrypt({gost}, boost::none); }), KL_PC_USER_NOT_LOGGED_IN);

    login(first());
    EXPECT_EQ(comment({gost, ""}, boost::none), "(none)");
    EXPECT_EQ(comment({rsa, gost}, B::CIPHER_ALGORITHM_AES128), "Mix of recipients with RSA and GOST keys");
    EXPECT_EQ(comment({gost, rsa}, boost::none), "Mix of recipients with RSA and GOST keys");
    EXPECT_EQ(comment({rsa}, boost::none), "Specify cipher algorithm for RSA keys");
    EXPECT_EQ(comment({rsa}, B::CIPHER_ALGORITHM_GOST28147), "(none)");
    // Two codes at once: a value of the enumeration, but no cipher of the table.
    EXPECT_EQ(
        comment({rsa}, static_cast<B::CipherAlgorithm>(B::CIPHER_ALGORITHM_DES | B::CIPHER_ALGORITHM_AES256)),
        "(none)");
    EXPECT_EQ(comment({gost}, B::CIPHER_ALGORITHM_AES256), "Do not specify cipher algorithm for GOST keys");
    EXPECT_EQ(comment({}, B::CIPHER_ALGORITHM_AES256), "Do not specify cipher algorithm for GOST keys");
    EXPECT_EQ(errorCodeOf([&] { encrypt({"not a certificate"}, boost::none); }),
              errorCodeOf([] { Certificate("not a certificate", 0); }));

    // GOST keys of different families go together.
    const std::string both = encrypt({gost2001, gost}, boost::none);
    cli.openssl("cms -decrypt -engine gost -binary -inform DER -in " + derFile(both, "both") + " -inkey " +
                cli.file("gost2001.key") + " -out " + cli.file("plain"));
    EXPECT_EQ(cli.read("plain"), kContent);
}

TEST_F(EncryptionTest, DecryptionRefusesWhatItCannotOpen) {
    EXPECT_EQ(badParamsComment([&] { first().cmsDecrypt(slot + 7, "01", ""); }), "(none)");
    EXPECT_EQ(errorCodeOf([&] { first().cmsDecrypt(slot, "01", "MA==\n"); }), KL_PC_USER_NOT_LOGGED_IN);

    login(first());
    const std::string gostId = generate(first(), keyKinds[1]);
    const std::string rsaId = generate(first(), keyKinds[3]);
    cli.write("gost.pem", certify(gostId));
    cli.write("rsa.pem", certify(rsaId));

    // One RSA and one GOST recipient: neither key opens it.
    const std::string mixed = opensslMessage("-gost89", {cli.file("rsa.pem"), cli.file("gost.pem")});
    for (const std::string& id : {gostId, rsaId})
        EXPECT_EQ(badParamsComment([&] { first().cmsDecrypt(slot, id, mixed); }), "Wrong key algorithm");

    // A recipient reached otherwise than by key transport (a key-encryption key, a password) beside
    // the token key's own: refused before the token is asked for anything.
    const struct {
        const char* what;
        std::string cipherOption;
        std::string recipients;
        const std::string& keyId;
    } notKeyTransport[] = {
        {"RSA and a key-encryption key", "-aes256",
         "-secretkey 00112233445566778899aabbccddeeff -secretkeyid 0102 " + cli.file("rsa.pem"), rsaId},
        {"RSA and a password", "-aes256", "-pwri_password secret " + cli.file("rsa.pem"), rsaId},
        {"GOST and a key-encryption key", "-gost89",
         "-secretkey 00112233445566778899aabbccddeeff -secretkeyid 0102 " + cli.file("gost.pem"), gostId},
    };
    for (const auto& c : notKeyTransport) {
        SCOPED_TRACE(c.what);
        const std::string message = opensslMessage(c.cipherOption, {c.recipients});
        const auto calls = tokenCalls([&] {
            try {
                first().cmsDecrypt(slot, c.keyId, message);
                ADD_FAILURE() << "decrypted";
            } catch (const Exception& e) {
                EXPECT_EQ(e.errorCode(), KL_PC_DEFAULT_ERROR);
                EXPECT_NE(std::string(e.what()).find("not key transport"), std::string::npos) << e.what();
            }
        });
        for (const auto& call : calls)
            for (const char* keyUse : {"C_DecryptInit", "C_Decrypt", "C_DeriveKey", "C_UnwrapKey"})
                EXPECT_NE(call.function, keyUse);
    }

    // A message for another key of the same algorithm fails instead of
    // giving content decrypted with a wrong key.
    cli.makeRecipient("other", "gost2012_256");
    const std::string forOther = opensslMessage("-gost89", {cli.file("other.pem")});
    EXPECT_THROW(first().cmsDecrypt(slot, gostId, forOther), OpensslException);

    // Not an EnvelopedData, or not a message at all.
    const Openssl::Ptr<X509> signer = objtest::makeCertificate({});
    const Openssl::Ptr<BIO> content(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
    const Openssl::Ptr<CMS_ContentInfo> signedData(
        CMS_sign(signer.get(), objtest::softwareKey(), nullptr, content.get(), CMS_BINARY));
    ASSERT_NE(signedData, nullptr);
    cli.write("signed.der", std::string());
    {
        const Openssl::Ptr<BIO> file(BIO_new_file(cli.file("signed.der").c_str(), "wb"));
        ASSERT_EQ(i2d_CMS_bio(file.get(), signedData.get()), 1);
    }
    cli.openssl("base64 -in " + cli.file("signed.der") + " -out " + cli.file("signed.b64"));
    EXPECT_THROW(first().cmsDecrypt(slot, gostId, cli.read("signed.b64")), OpensslException);
    EXPECT_THROW(first().cmsDecrypt(slot, gostId, "bm90IGEgbWVzc2FnZQ==\n"), OpensslException);
    // Text that is no message: not Base64 at all, lines of which none is
    // Base64, Base64 of bytes that are none, or a message after a word line,
    // which could be Base64 and is read as the message's start.
    const std::string gostMessage = opensslMessage("-gost89", {cli.file("gost.pem")});
    for (const std::string& nothing :
         {std::string("@@@@"), std::string("Content-Type: text/plain\n\nNo message, sorry.\n-- \n"),
          std::string(4000, 'A'), "MIME\n" + gostMessage}) {
        SCOPED_TRACE(nothing.substr(0, 8));
        try {
            first().cmsDecrypt(slot, gostId, nothing);
            ADD_FAILURE() << "decrypted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), KL_PC_ASN1_ERROR);
            EXPECT_EQ(std::string(e.what()).find("error:00000000"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace coretest
