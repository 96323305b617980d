// The recipient side of GOST key transport: a CMS message the command line
// encrypts to a GOST certificate is opened with VKO, KEK diversification and
// the key unwrap of this layer.
#include "gost_cases.h"

#include <gtest/gtest.h>
#include <klpkcs11.h>

#include <stdexcept>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// A minimal DER reader: the TLVs inside one content.
struct Der {
    unsigned char tag;
    Bytes body;
    Bytes encoded;  // tag, length and body
};

std::vector<Der> items(const Bytes& content) {
    std::vector<Der> out;
    for (size_t pos = 0; pos < content.size();) {
        const size_t start = pos;
        if (pos + 2 > content.size()) throw std::runtime_error("truncated DER");
        const unsigned char tag = content[pos++];
        size_t len = content[pos++];
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = len << 8 | content.at(pos++);
        }
        if (pos + len > content.size()) throw std::runtime_error("truncated DER");
        out.push_back({tag, Bytes(content.begin() + pos, content.begin() + pos + len),
                       Bytes(content.begin() + start, content.begin() + pos + len)});
        pos += len;
    }
    return out;
}

const Der& firstWithTag(const std::vector<Der>& list, unsigned char tag) {
    for (const Der& d : list)
        if (d.tag == tag) return d;
    throw std::runtime_error("tag not found");
}

struct KeyTransport {
    Bytes encryptedKey, mac, cipherParamsOid, ephemeralPublic, ukm;
    Bytes contentIv, contentParamsOid, encryptedContent;
};

// ContentInfo -> EnvelopedData -> the one KeyTransRecipientInfo's encryptedKey,
// which holds GostR3410-KeyTransport; and the encrypted content with its IV.
KeyTransport parseEnvelopedData(const Bytes& der) {
    const auto contentInfo = items(items(der).at(0).body);
    const auto enveloped = items(items(contentInfo.at(1).body).at(0).body);
    const auto recipient = items(items(firstWithTag(enveloped, 0x31).body).at(0).body);
    const auto transport = items(items(recipient.back().body).at(0).body);
    const auto sessionKey = items(transport.at(0).body);
    const auto params = items(transport.at(1).body);
    KeyTransport kt;
    kt.encryptedKey = sessionKey.front().body;
    kt.mac = sessionKey.back().body;
    kt.cipherParamsOid = params.at(0).encoded;
    const Bytes bits = items(params.at(1).body).at(1).body;  // ephemeralPublicKey: algorithm, BIT STRING
    kt.ephemeralPublic = items(Bytes(bits.begin() + 1, bits.end())).at(0).body;
    kt.ukm = params.at(2).body;

    const auto contentEnc = items(enveloped.back().body);
    const auto algParams = items(items(contentEnc.at(1).body).at(1).body);
    kt.contentIv = algParams.at(0).body;
    kt.contentParamsOid = algParams.at(1).encoded;
    kt.encryptedContent = contentEnc.at(2).body;
    return kt;
}

const char* const kTc26Z = "06092a8503070102050101";

class KeyTransportTest : public ::testing::TestWithParam<GostCase> {};

TEST_P(KeyTransportTest, OpensCommandLineEnvelopedData) {
    const GostCase& c = GetParam();
    TempFolder dir;
    const CliGostKey key = cliGostKey(dir, c, "rcpt");
    ASSERT_EQ(openssl("req -x509 -engine gost -new -key '" + key.privatePem + "' -subj /CN=x -days 1 -out '" +
                      dir.file("cert.pem") + "'")
                  .status,
              0);
    const Bytes msg = bytesOf("content encrypted to a GOST recipient, a little longer than one block");
    dir.write("msg", msg);
    const CliResult r =
        openssl("cms -encrypt -engine gost -binary -in '" + dir.file("msg") + "' -out '" +
                dir.file("enc.der") + "' -outform DER -gost89 '" + dir.file("cert.pem") + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const KeyTransport kt = parseEnvelopedData(dir.read("enc.der"));
    ASSERT_EQ(kt.ukm.size(), 8u);
    ASSERT_EQ(kt.ephemeralPublic.size(), 2 * c.size());

    const Bytes wrapped = [&] {
        Bytes w = kt.encryptedKey;
        w.insert(w.end(), kt.mac.begin(), kt.mac.end());
        return w;
    }();
    const Bytes kek =
        kekDiversify(gostVko(c.kind, c.oid(), key.values.privateValue, kt.ephemeralPublic, kt.ukm), kt.ukm,
                     kt.cipherParamsOid);
    // The unwrap checks the MAC: passing it proves VKO, diversification and unwrap.
    const Bytes cek = gost28147Unwrap(kek, kt.ukm, wrapped, kt.cipherParamsOid);

    // The key opens the content (tc26 Z parameters, which the command line's gost89 also uses).
    ASSERT_EQ(toHex(kt.contentParamsOid), kTc26Z);
    dir.write("content", kt.encryptedContent);
    ASSERT_EQ(openssl("enc -d -engine gost -gost89 -nopad -K " + toHex(cek) + " -iv " + toHex(kt.contentIv) +
                      " -in '" + dir.file("content") + "' -out '" + dir.file("plain") + "'")
                  .status,
              0);
    EXPECT_EQ(dir.read("plain"), msg);

    // Another recipient's key derives another KEK: the MAC check refuses it.
    const GostKeyPair other = gostGenerate(c.kind, c.oid());
    const Bytes wrongKek = kekDiversify(
        gostVko(c.kind, c.oid(), other.privateValue, kt.ephemeralPublic, kt.ukm), kt.ukm, kt.cipherParamsOid);
    try {
        gost28147Unwrap(wrongKek, kt.ukm, wrapped, kt.cipherParamsOid);
        ADD_FAILURE() << "wrong recipient key accepted";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.rv(), CKR_WRAPPED_KEY_INVALID);
    }
}

INSTANTIATE_TEST_SUITE_P(ParamSets, KeyTransportTest, ::testing::ValuesIn(kGostCases), gostCaseName);

}  // namespace
