// What decryption refuses, with a code and a text that says what failed: a
// content cipher that is not one for the message's content type (before
// anything is decrypted), content-encryption parameters not of the form the
// GOST content ciphers read (before the cipher sees them: the gost engine
// ended the process on several), and a MAC or tag that does not verify; and
// of a message for several recipients that none opens, the failure on the
// token key's own. Messages peers make still open.
#include <algorithm>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "cms_fixture.h"
#include "openssl_cli.h"

namespace coretest {
namespace {

// A DER element with a one-byte tag: a primitive one holds its contents, a
// constructed one its parts (or contents, to make one that does not decode).
struct Element {
    unsigned char tag;
    std::string contents;
    std::vector<Element> parts;
};

Element sequence(std::vector<Element> parts) {
    return Element{0x30, "", std::move(parts)};
}

Element octets(const std::string& bytes) {
    return Element{0x04, bytes, {}};
}

// The parameters of the 2015 ciphers: a UKM of the length.
Element ukm(size_t length) {
    return sequence({octets(std::string(length, 'u'))});
}

std::vector<Element> parsedParts(const std::string& der) {
    std::vector<Element> parts;
    for (size_t at = 0; at < der.size();) {
        Element read{static_cast<unsigned char>(der.at(at++)), "", {}};
        size_t length = static_cast<unsigned char>(der.at(at++));
        if (length & 0x80)
            for (size_t octets = length & 0x7f, k = length = 0; k < octets; ++k)
                length = length << 8 | static_cast<unsigned char>(der.at(at++));
        if (read.tag & 0x20)
            read.parts = parsedParts(der.substr(at, length));
        else
            read.contents = der.substr(at, length);
        parts.push_back(read);
        at += length;
    }
    return parts;
}

std::string encoded(const Element& element) {
    std::string contents = element.contents;
    for (const Element& part : element.parts) contents += encoded(part);
    std::string length;
    for (size_t rest = contents.size(); rest > 0; rest >>= 8)
        length.insert(0, 1, static_cast<char>(rest & 0xff));
    if (contents.size() < 0x80)
        length = std::string(1, static_cast<char>(contents.size()));
    else
        length.insert(0, 1, static_cast<char>(0x80 | length.size()));
    return static_cast<char>(element.tag) + length + contents;
}

// The fields of an EnvelopedData or AuthEnvelopedData: the parts of the
// ContentInfo's content.
std::vector<Element>& fields(Element& message) {
    return message.parts.at(1).parts.at(0).parts;
}

// The encrypted content information of an EnvelopedData or
// AuthEnvelopedData: the SEQUENCE that follows the recipients' SET.
Element& encryptedContentInfo(Element& message) {
    std::vector<Element>& all = fields(message);
    const auto recipients =
        std::find_if(all.begin(), all.end(), [](const Element& field) { return field.tag == 0x31; });
    return *(recipients + 1);
}

// The content-encryption AlgorithmIdentifier: the second part of the
// encrypted content information.
Element& contentAlgorithm(Element& message) {
    return encryptedContentInfo(message).parts.at(1);
}

// Object identifiers, as the contents of their DER.
const std::string kAuthEnvelopedData("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x17", 11);
const std::string kMagma("\x2a\x85\x03\x07\x01\x01\x05\x01\x01", 9);  // magma-ctr-acpkm
const std::string kMagmaOmac("\x2a\x85\x03\x07\x01\x01\x05\x01\x02", 9);
const std::string kKuznyechik("\x2a\x85\x03\x07\x01\x01\x05\x02\x01", 9);  // kuznyechik-ctr-acpkm
const std::string kKuznyechikOmac("\x2a\x85\x03\x07\x01\x01\x05\x02\x02", 9);
const std::string kAes256Gcm("\x60\x86\x48\x01\x65\x03\x04\x01\x2e", 9);
const std::string kAes256Wrap("\x60\x86\x48\x01\x65\x03\x04\x01\x2d", 9);

// The unprotected attribute that carries the MAC of the GOST ciphers with OMAC.
const std::string kMacAttribute("\x2a\x85\x03\x07\x01\x00\x06\x01\x01", 9);
const std::string kContentTypeAttribute("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 9);

const std::string kContent = "content of the message";
const char kRefusal[] = "error:17000066:CMS routines::cipher parameter initialisation error";
const char kUnsupported[] = "error:170000C2:CMS routines::unsupported content encryption algorithm";
const char kNotVerified[] = "error:1700006D:CMS routines::content verify error";
const char kTagLength[] = "error:1C800076:Provider routines::invalid tag length";
const char kMissingMac[] = "error:1C800096:Provider routines::missing mac";
const char kInvalidMac[] = "error:1C800097:Provider routines::invalid mac";

// The message as an AuthEnvelopedData, with a MAC of zeros.
Element authenticated(Element message) {
    message.parts.at(0).contents = kAuthEnvelopedData;
    message.parts.at(1).parts.at(0).parts.push_back(Element{0x04, std::string(16, '\0'), {}});
    return message;
}

// The message with the content cipher (its object identifier) and its own parameters.
Element withCipher(Element message, const std::string& cipher) {
    contentAlgorithm(message).parts.at(0).contents = cipher;
    return message;
}

// The last OCTET STRING of the element or its parts; null for none.
Element* lastOctets(Element& element) {
    for (auto part = element.parts.rbegin(); part != element.parts.rend(); ++part)
        if (Element* found = lastOctets(*part)) return found;
    return element.tag == 0x04 ? &element : nullptr;
}

// The message with a byte of its MAC changed: of AuthEnvelopedData its own,
// of the GOST ciphers with OMAC the unprotected attribute that carries it
// (either is the message's last OCTET STRING).
Element withChangedMac(Element message) {
    lastOctets(message)->contents.at(0) ^= 0x01;
    return message;
}

std::string text(const Element& message) {
    return base64Of(encoded(message));
}

// The message with the ICV length of its GCM parameters (0: left out, which
// means 12) and its tag cut to the length, or padded to it with zeros.
Element withGcmTag(Element message, int icvLength, size_t tagLength) {
    std::vector<Element>& parameters = contentAlgorithm(message).parts.at(1).parts;
    parameters.resize(1);
    if (icvLength > 0) parameters.push_back(Element{0x02, std::string(1, static_cast<char>(icvLength)), {}});
    lastOctets(message)->contents.resize(tagLength, '\0');
    return message;
}

// The message with one bit of its encrypted content flipped.
Element withFlippedContent(Element message) {
    encryptedContentInfo(message).parts.at(2).contents.at(0) ^= 0x01;
    return message;
}

Element attribute(const std::string& type, std::vector<Element> values) {
    return sequence({Element{0x06, type, {}}, Element{0x31, "", std::move(values)}});
}

// The EnvelopedData with the unprotected attributes in place of its own
// (none: left out).
Element withUnprotected(Element message, std::vector<Element> attributes) {
    std::vector<Element>& all = fields(message);
    if (all.back().tag == 0xa1) all.pop_back();
    if (!attributes.empty()) all.push_back(Element{0xa1, "", std::move(attributes)});
    return message;
}

class ContentCipherTest : public CmsTest {
protected:
    // The message openssl encrypts for the certificates with the cipher
    // option (by default GOST 28147-89 for the token's GOST key), parsed.
    Element opensslMessage(const std::string& cipherOption = "-gost89",
                           const std::vector<std::string>& certificates = {gost().certificate}) {
        cli.write("content", kContent);
        std::string recipients;
        for (size_t k = 0; k < certificates.size(); ++k)
            recipients += " " + cli.write("recipient" + std::to_string(k) + ".pem", certificates[k]);
        cli.openssl("cms -encrypt -engine gost -binary " + cipherOption + " -in " + cli.file("content") +
                    " -outform DER -out " + cli.file("sent.der") + recipients);
        return parsedParts(cli.read("sent.der")).at(0);
    }

    // The message with the content cipher (its object identifier, empty to
    // keep the message's own) and the parameters (none: absent).
    static Element withParameters(Element message, const std::string& cipher,
                                  const std::vector<Element>& parameters) {
        Element& algorithm = contentAlgorithm(message);
        algorithm.parts.resize(1);
        if (!cipher.empty()) algorithm.parts[0].contents = cipher;
        algorithm.parts.insert(algorithm.parts.end(), parameters.begin(), parameters.end());
        return message;
    }
    static std::string crafted(const Element& message, const std::string& cipher,
                               const std::vector<Element>& parameters) {
        return text(withParameters(message, cipher, parameters));
    }

    // The code and text of the error decrypting the message with the token
    // key (by default the GOST one); 0, "" for none.
    std::pair<int, std::string> decryptionError(const std::string& message,
                                                const std::string& keyId = gost().keyId) {
        try {
            first().cmsDecrypt(slot, keyId, message);
        } catch (const Exception& error) {
            return {error.errorCode(), error.what()};
        }
        return {0, ""};
    }

    OpensslCli cli;
};

TEST_F(ContentCipherTest, ParametersNotOfTheCiphersFormAreRefusedBeforeTheCipher) {
    const Element message = opensslMessage();
    Element copy = message;
    // The message's own parameters: the IV and the parameter set.
    const Element own = contentAlgorithm(copy).parts.at(1);
    const Element iv = own.parts.at(0), parameterSet = own.parts.at(1), null{0x05, "", {}};

    // Those marked "ended" ended the process inside the engine before.
    const struct {
        const char* what;
        std::string cipher;
        std::vector<Element> parameters;
    } cases[] = {
        {"absent (ended)", "", {}},
        {"empty SEQUENCE (ended)", "", {sequence({})}},
        {"IV of 7 bytes", "", {sequence({octets(iv.contents.substr(0, 7)), parameterSet})}},
        {"IV of 9 bytes", "", {sequence({octets(iv.contents + "9"), parameterSet})}},
        {"no parameter set (ended)", "", {sequence({iv})}},
        {"empty parameter set (ended)", "", {sequence({iv, Element{0x06, "", {}}})}},
        {"extra element (ended)", "", {sequence({iv, parameterSet, null})}},
        {"IV an INTEGER (ended)", "", {sequence({Element{0x02, iv.contents, {}}, parameterSet})}},
        {"IV alone, not in a SEQUENCE", "", {iv}},
        {"undecodable (ended)", "", {Element{0x30, "\xff\xff\xff", {}}}},
        {"magma-ctr-acpkm, absent (ended)", kMagma, {}},
        {"magma-ctr-acpkm-omac, absent (ended)", kMagmaOmac, {}},
        {"kuznyechik-ctr-acpkm, absent (ended)", kKuznyechik, {}},
        {"kuznyechik-ctr-acpkm-omac, absent (ended)", kKuznyechikOmac, {}},
        // Before, Magma gave garbled content as a success.
        {"magma-ctr-acpkm, UKM of 16 bytes", kMagma, {ukm(16)}},
        {"magma-ctr-acpkm, GOST 28147-89 parameters", kMagma, {own}},
        {"kuznyechik-ctr-acpkm, UKM of 12 bytes", kKuznyechik, {ukm(12)}},
        {"kuznyechik-ctr-acpkm, extra element",
         kKuznyechik,
         {sequence({octets(std::string(16, 'u')), null})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decryptionError(crafted(message, c.cipher, c.parameters)),
                  std::make_pair(static_cast<int>(KL_PC_DEFAULT_ERROR), std::string(kRefusal)));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // Well-formed parameters reach the cipher: the message's own decrypt; a
    // parameter set the engine does not know, and the 2015 ciphers over the
    // swapped content, are the engine's to deal with.
    EXPECT_EQ(first().cmsDecrypt(slot, gost().keyId, crafted(message, "", {own})), kContent);
    for (const std::string& wellFormed :
         {crafted(message, "", {sequence({iv, Element{0x06, "\x2a\x03\x04", {}}})}),
          crafted(message, kMagma, {ukm(12)}), crafted(message, kKuznyechik, {ukm(16)})})
        EXPECT_NE(decryptionError(wellFormed).second, kRefusal);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Verification and co-signing never reach a content cipher: such a
    // message is refused as not being SignedData.
    const std::string absent = crafted(message, "", {});
    EXPECT_EQ(errorCodeOf([&] { verify(absent, "", {{"verifyCertificate", false}}); }), KL_PC_DEFAULT_ERROR);
    EXPECT_EQ(errorCodeOf([&] { sign(gost(), "", {}, absent); }), KL_PC_DEFAULT_ERROR);
}

TEST_F(ContentCipherTest, OnlyCiphersForTheContentTypeOpenAndTheirMacsAreChecked) {
    const Element gost89 = opensslMessage();
    // The 2015 ciphers reach the token's GOST key only with a key transport
    // of their own, which the core does not take; the RSA key opens them.
    const Element magma = opensslMessage("-magma-ctr-acpkm", {rsa().certificate});
    const Element magmaOmac = opensslMessage("-magma-ctr-acpkm-omac", {rsa().certificate});
    const Element kuznyechikOmac = opensslMessage("-kuznyechik-ctr-acpkm-omac", {rsa().certificate});
    // AES-GCM AuthEnvelopedData as openssl makes it for an RSA certificate.
    const Element gcm = opensslMessage("-aes-256-gcm", {rsa().certificate});

    const struct {
        const char* what;
        std::string message;
        const TokenSigner& key;
        const char* refusal;
    } cases[] = {
        // Before, these decrypted as a success: their MAC was never looked at.
        {"GOST 28147-89 as AuthEnvelopedData", text(authenticated(gost89)), gost(), kUnsupported},
        {"magma-ctr-acpkm as AuthEnvelopedData", text(authenticated(magma)), rsa(), kUnsupported},
        // Before, these "decrypted" as a success too: the key-export ciphers,
        // which openssl makes messages with, to nothing; a key-wrap cipher to
        // whatever it gave.
        {"magma-kexp15", text(opensslMessage("-magma-kexp15", {rsa().certificate})), rsa(), kUnsupported},
        {"kuznyechik-kexp15", text(opensslMessage("-kuznyechik-kexp15", {rsa().certificate})), rsa(),
         kUnsupported},
        {"AES-256 key wrap", text(withCipher(magmaOmac, kAes256Wrap)), rsa(), kUnsupported},
        // Before, these ended the process inside the engine.
        {"AuthEnvelopedData, parameters absent", text(authenticated(withParameters(gost89, "", {}))), gost(),
         kUnsupported},
        {"AuthEnvelopedData, kuznyechik-ctr-acpkm, parameters absent",
         text(authenticated(withParameters(gost89, kKuznyechik, {}))), gost(), kUnsupported},
        // Before, these failed as code 1 with "error:00000000:lib(0)::reason(0)".
        {"magma-ctr-acpkm-omac as AuthEnvelopedData",
         text(authenticated(withParameters(gost89, kMagmaOmac, {ukm(12)}))), gost(), kUnsupported},
        {"kuznyechik-ctr-acpkm-omac as AuthEnvelopedData",
         text(authenticated(withParameters(gost89, kKuznyechikOmac, {ukm(16)}))), gost(), kUnsupported},
        {"magma-ctr-acpkm-omac, MAC changed", text(withChangedMac(magmaOmac)), rsa(), kNotVerified},
        {"kuznyechik-ctr-acpkm-omac, MAC changed", text(withChangedMac(kuznyechikOmac)), rsa(), kNotVerified},
        {"AES-256-GCM, tag changed", text(withChangedMac(gcm)), rsa(), kNotVerified},
        // An AEAD cipher outside AuthEnvelopedData has no tag to check.
        {"AES-256-GCM as EnvelopedData", text(withCipher(gost89, kAes256Gcm)), gost(), kUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decryptionError(c.message, c.key.keyId),
                  std::make_pair(static_cast<int>(KL_PC_DEFAULT_ERROR), std::string(c.refusal)));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // The messages as made open; so do those of other ciphers peers make.
    EXPECT_EQ(first().cmsDecrypt(slot, gost().keyId, text(gost89)), kContent);
    for (const Element* made : {&magma, &magmaOmac, &kuznyechikOmac, &gcm})
        EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId, text(*made)), kContent);
    // RC2 and SEED live in OpenSSL 3's legacy provider.
    for (const std::string option :
         {"-aria-128-gcm", "-aes-128-cfb", "-aes-192-ofb", "-des-ede3-cbc", "-camellia-256-cbc", "-sm4-ctr",
          "-provider default -provider legacy -rc2", "-provider default -provider legacy -seed"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId, text(opensslMessage(option, {rsa().certificate}))),
                  kContent);
    }
}

TEST_F(ContentCipherTest, AGcmTagOpensOnlyAtTheLengthItsParametersGive) {
    // As openssl makes them: parameters that say 16, and a tag of 16 bytes.
    const Element aes = opensslMessage("-aes-256-gcm", {rsa().certificate});
    const Element aria = opensslMessage("-aria-128-gcm", {rsa().certificate});

    const struct {
        const char* what;
        Element message;
        const char* refusal;  // null: it opens
    } cases[] = {
        {"AES, as made", withGcmTag(aes, 16, 16), nullptr},
        // Before, these opened: OpenSSL checked the tag at whatever length it had.
        {"AES, tag cut to 12", withGcmTag(aes, 16, 12), kTagLength},
        {"AES, tag cut to 8", withGcmTag(aes, 16, 8), kTagLength},
        {"AES, tag cut to 1", withGcmTag(aes, 16, 1), kTagLength},
        {"AES, parameters say 8, tag of 8", withGcmTag(aes, 8, 8), kTagLength},
        {"AES, parameters say 12 by leaving it out, tag of 16", withGcmTag(aes, 0, 16), kTagLength},
        {"AES, tag of 17", withGcmTag(aes, 16, 17), kTagLength},
        {"AES, parameters say 17, tag of 17", withGcmTag(aes, 17, 17), kTagLength},
        {"AES, tag of none", withGcmTag(aes, 16, 0), kTagLength},
        {"AES, parameters say 12, tag of 12", withGcmTag(aes, 12, 12), nullptr},
        {"AES, content changed", withFlippedContent(aes), kNotVerified},
        {"AES, parameters not GCM's", withParameters(aes, "", {octets(std::string(12, 'n'))}), kRefusal},
        {"AES, parameters absent", withParameters(aes, "", {}), kRefusal},
        {"ARIA, as made", withGcmTag(aria, 16, 16), nullptr},
        {"ARIA, tag cut to 8", withGcmTag(aria, 16, 8), kTagLength},
        {"ARIA, parameters say 12, tag of 12", withGcmTag(aria, 12, 12), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusal)
            EXPECT_EQ(decryptionError(text(c.message), rsa().keyId),
                      std::make_pair(static_cast<int>(KL_PC_DEFAULT_ERROR), std::string(c.refusal)));
        else
            EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId, text(c.message)), kContent);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // Parameters that leave a length of 12 out pass with a tag of 12, but
    // OpenSSL 3.0 reads GCM parameters only with the length in them.
    EXPECT_EQ(decryptionError(text(withGcmTag(aes, 0, 12)), rsa().keyId),
              std::make_pair(static_cast<int>(KL_PC_ASN1_ERROR),
                             std::string("error:06800079:asn1 encoding routines::field missing")));

    // A forger who changes the content and cuts the tag to one byte needs
    // at most 256 tries; before, one of them opened.
    const Element changed = withGcmTag(withFlippedContent(aes), 16, 1);
    int opened = 0;
    for (int tag = 0; tag < 256; ++tag) {
        Element guess = changed;
        lastOctets(guess)->contents = std::string(1, static_cast<char>(tag));
        if (decryptionError(text(guess), rsa().keyId).first == 0) ++opened;
    }
    EXPECT_EQ(opened, 0);
}

TEST_F(ContentCipherTest, AnOmacMacMissingOrMalformedIsRefusedAsSuch) {
    const struct {
        const char* cipher;
        size_t macLength;
    } ciphers[] = {{"-magma-ctr-acpkm-omac", 8}, {"-kuznyechik-ctr-acpkm-omac", 16}};
    for (const auto& cipher : ciphers) {
        SCOPED_TRACE(cipher.cipher);
        const Element made = opensslMessage(cipher.cipher, {rsa().certificate});
        Element copy = made;
        const Element mac = *lastOctets(copy);
        const Element otherMac = octets(std::string(cipher.macLength, 'm'));
        const std::string longer = mac.contents + "m";

        // Before, each answered "ctrl operation not implemented" (EVP), the
        // INTEGER "wrong type" (X509).
        const struct {
            const char* what;
            std::vector<Element> attributes;
            const char* refusal;
        } cases[] = {
            {"no unprotected attributes", {}, kMissingMac},
            {"another attribute only", {attribute(kContentTypeAttribute, {mac})}, kMissingMac},
            {"MAC one byte short", {attribute(kMacAttribute, {octets(mac.contents.substr(1))})}, kInvalidMac},
            {"MAC one byte long", {attribute(kMacAttribute, {octets(longer)})}, kInvalidMac},
            {"MAC attribute twice",
             {attribute(kMacAttribute, {mac}), attribute(kMacAttribute, {mac})},
             kInvalidMac},
            {"MAC attribute with two values", {attribute(kMacAttribute, {mac, otherMac})}, kInvalidMac},
            {"MAC attribute with no value", {attribute(kMacAttribute, {})}, kInvalidMac},
            // Of bytes fixed here: the MAC's own (random) bytes make an INTEGER
            // that does not parse when its first nine bits are all equal.
            {"MAC an INTEGER",
             {attribute(kMacAttribute, {Element{0x02, otherMac.contents, {}}})},
             kInvalidMac},
            {"MAC that does not match", {attribute(kMacAttribute, {otherMac})}, kNotVerified},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(decryptionError(text(withUnprotected(made, c.attributes)), rsa().keyId),
                      std::make_pair(static_cast<int>(KL_PC_DEFAULT_ERROR), std::string(c.refusal)));
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
        // Beside another attribute, the MAC opens the message.
        EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId,
                                     text(withUnprotected(made, {attribute(kContentTypeAttribute, {otherMac}),
                                                                 attribute(kMacAttribute, {mac})}))),
                  kContent);
    }
}

TEST_F(ContentCipherTest, ANoneOpeningMessageAnswersTheFailureOnTheKeysOwnRecipient) {
    // Another GOST R 34.10-2012 (256) recipient, on parameter set B, comes
    // first: the token cannot derive a key for it (mechanism param invalid).
    cli.makeRecipient("other", "gost2012_256", "B");
    const std::string other = cli.read("other.pem");
    const Element alone = opensslMessage();
    const Element both = opensslMessage("-gost89", {other, gost().certificate});
    ASSERT_TRUE(firstRecipientIs(text(both), other));

    // The token's unwrap fails: the answer is its device error, as for the
    // token key's recipient alone; before, the other recipient's failure.
    soft().addFault("C_UnwrapKey", CKR_DEVICE_ERROR);
    const auto failure = decryptionError(text(alone));
    EXPECT_EQ(failure.first, KL_PC_DEVICE_ERROR);
    EXPECT_EQ(decryptionError(text(both)), failure);
    soft().clearFaults();
    EXPECT_EQ(first().cmsDecrypt(slot, gost().keyId, text(both)), kContent);

    // Once the key opens its own, what another recipient's failure queued is
    // no part of the answer: here the changed MAC is.
    cli.makeRecipient("otherRsa", "RSA");
    const std::string otherRsa = cli.read("otherRsa.pem");
    const Element forRsa = opensslMessage("-magma-ctr-acpkm-omac", {otherRsa, rsa().certificate});
    ASSERT_TRUE(firstRecipientIs(text(forRsa), otherRsa));
    EXPECT_EQ(decryptionError(text(withChangedMac(forRsa)), rsa().keyId),
              std::make_pair(static_cast<int>(KL_PC_DEFAULT_ERROR), std::string(kNotVerified)));
    EXPECT_EQ(first().cmsDecrypt(slot, rsa().keyId, text(forRsa)), kContent);
}

}  // namespace
}  // namespace coretest
