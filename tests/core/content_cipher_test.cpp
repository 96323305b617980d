// Encrypted messages whose content-encryption parameters are not of the form
// the GOST content ciphers read: decryption refuses each with a code before
// the cipher sees them (the gost engine ended the process on several), and
// well-formed parameters still reach the cipher.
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

// The content-encryption AlgorithmIdentifier of an EnvelopedData or
// AuthEnvelopedData: in the ContentInfo's content, the second part of the
// SEQUENCE that follows the recipients' SET.
Element& contentAlgorithm(Element& message) {
    std::vector<Element>& fields = message.parts.at(1).parts.at(0).parts;
    const auto recipients =
        std::find_if(fields.begin(), fields.end(), [](const Element& field) { return field.tag == 0x31; });
    return (recipients + 1)->parts.at(1);
}

// Object identifiers, as the contents of their DER.
const std::string kAuthEnvelopedData("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x17", 11);
const std::string kMagma("\x2a\x85\x03\x07\x01\x01\x05\x01\x01", 9);  // magma-ctr-acpkm
const std::string kMagmaOmac("\x2a\x85\x03\x07\x01\x01\x05\x01\x02", 9);
const std::string kKuznyechik("\x2a\x85\x03\x07\x01\x01\x05\x02\x01", 9);  // kuznyechik-ctr-acpkm
const std::string kKuznyechikOmac("\x2a\x85\x03\x07\x01\x01\x05\x02\x02", 9);

const std::string kContent = "content of the message";
const char kRefusal[] = "error:17000066:CMS routines::cipher parameter initialisation error";

class ContentCipherTest : public CmsTest {
protected:
    // A GOST 28147-89 message openssl encrypts for the token's GOST key, parsed.
    Element opensslMessage() {
        cli.write("content", kContent);
        cli.write("token.pem", gost().certificate);
        cli.openssl("cms -encrypt -engine gost -binary -gost89 -in " + cli.file("content") +
                    " -outform DER -out " + cli.file("sent.der") + " " + cli.file("token.pem"));
        return parsedParts(cli.read("sent.der")).at(0);
    }

    // The message with the content cipher (its object identifier, empty to
    // keep the message's own) and the parameters (none: absent), as an
    // AuthEnvelopedData with a MAC of zeros when asked for; as Base64 text.
    static std::string crafted(Element message, const std::string& cipher,
                               const std::vector<Element>& parameters, bool authenticated = false) {
        Element& algorithm = contentAlgorithm(message);
        algorithm.parts.resize(1);
        if (!cipher.empty()) algorithm.parts[0].contents = cipher;
        algorithm.parts.insert(algorithm.parts.end(), parameters.begin(), parameters.end());
        if (authenticated) {
            message.parts.at(0).contents = kAuthEnvelopedData;
            message.parts.at(1).parts.at(0).parts.push_back(Element{0x04, std::string(16, '\0'), {}});
        }
        return base64Of(encoded(message));
    }

    // The code and text of the error decrypting the message with the token's GOST key (0, "" for none).
    std::pair<int, std::string> decryptionError(const std::string& message) {
        try {
            first().cmsDecrypt(slot, gost().keyId, message);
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
    const auto octets = [](const std::string& bytes) { return Element{0x04, bytes, {}}; };
    const auto ukm = [&](size_t length) { return sequence({octets(std::string(length, 'u'))}); };

    // Those marked "ended" ended the process inside the engine before.
    const struct {
        const char* what;
        std::string cipher;
        std::vector<Element> parameters;
        bool authenticated;
    } cases[] = {
        {"absent (ended)", "", {}, false},
        {"empty SEQUENCE (ended)", "", {sequence({})}, false},
        {"IV of 7 bytes", "", {sequence({octets(iv.contents.substr(0, 7)), parameterSet})}, false},
        {"IV of 9 bytes", "", {sequence({octets(iv.contents + "9"), parameterSet})}, false},
        {"no parameter set (ended)", "", {sequence({iv})}, false},
        {"empty parameter set (ended)", "", {sequence({iv, Element{0x06, "", {}}})}, false},
        {"extra element (ended)", "", {sequence({iv, parameterSet, null})}, false},
        {"IV an INTEGER (ended)", "", {sequence({Element{0x02, iv.contents, {}}, parameterSet})}, false},
        {"IV alone, not in a SEQUENCE", "", {iv}, false},
        {"undecodable (ended)", "", {Element{0x30, "\xff\xff\xff", {}}}, false},
        {"AuthEnvelopedData, absent (ended)", "", {}, true},
        {"AuthEnvelopedData, empty SEQUENCE (ended)", "", {sequence({})}, true},
        {"magma-ctr-acpkm, absent (ended)", kMagma, {}, false},
        {"magma-ctr-acpkm-omac, absent (ended)", kMagmaOmac, {}, false},
        {"kuznyechik-ctr-acpkm, absent (ended)", kKuznyechik, {}, false},
        {"kuznyechik-ctr-acpkm-omac, absent (ended)", kKuznyechikOmac, {}, false},
        {"AuthEnvelopedData, kuznyechik-ctr-acpkm, absent (ended)", kKuznyechik, {}, true},
        // Before, Magma gave garbled content as a success.
        {"magma-ctr-acpkm, UKM of 16 bytes", kMagma, {ukm(16)}, false},
        {"magma-ctr-acpkm, GOST 28147-89 parameters", kMagma, {own}, false},
        {"kuznyechik-ctr-acpkm, UKM of 12 bytes", kKuznyechik, {ukm(12)}, false},
        {"kuznyechik-ctr-acpkm, extra element",
         kKuznyechik,
         {sequence({octets(std::string(16, 'u')), null})},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decryptionError(crafted(message, c.cipher, c.parameters, c.authenticated)),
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

}  // namespace
}  // namespace coretest
