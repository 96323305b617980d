// Token digests, raw signatures, VKO, public key values, formatting and the
// journal through the core: digests against known answers and the openssl
// command line, signatures verified by openssl, VKO against the gost engine
// on the peer's side, and the rules of each operation.
#include <memory>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/pem.h>

#include <kl/openssl_ptr.h>

#include "Hex.h"
#include "core_fixture.h"
#include "openssl_cli.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using Bytes = std::vector<unsigned char>;

// Positions in keyKinds (defined in another file, so not taken at start-up).
enum KindIndex { kGost2001, kGost256, kGost512, kRsa };

// What the checks need of each GOST kind: its hash, the openssl digest name
// of that hash and the size of a hash.
struct GostCheck {
    KindIndex kind;
    B::HashType hash;
    const char* digest;
    size_t hashSize;
};
const GostCheck gostChecks[] = {
    {kGost2001, B::HASH_TYPE_GOST3411_94, "md_gost94", 32},
    {kGost256, B::HASH_TYPE_GOST3411_12_256, "md_gost12_256", 32},
    {kGost512, B::HASH_TYPE_GOST3411_12_512, "md_gost12_512", 64},
};

Bytes pattern(size_t size, unsigned char seed) {
    Bytes bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<unsigned char>(seed + 37 * k);
    return bytes;
}

std::string hexOf(const Bytes& bytes) {
    return toHex(bytes.begin(), bytes.end());
}

// Hexadecimal digits in pairs joined by ":".
std::string colonHex(const std::string& digits) {
    std::string text;
    for (size_t k = 0; k < digits.size(); k += 2) text += (k ? ":" : "") + digits.substr(k, 2);
    return text;
}

Bytes bytesOfHex(const std::string& text) {
    return fromHex<Bytes>(text);
}

Openssl::Ptr<X509> parsePem(const std::string& pem) {
    const Openssl::Ptr<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Openssl::Ptr<X509>(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// The public value of a GOST key as the token keeps it (CKA_VALUE): the
// contents of the OCTET STRING inside the SubjectPublicKeyInfo's BIT STRING,
// its last `size` bytes.
Bytes gostPublicValue(EVP_PKEY* key, size_t size) {
    X509_PUBKEY* encoded = nullptr;
    if (X509_PUBKEY_set(&encoded, key) != 1) return {};
    const unsigned char* bits = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, encoded);
    Bytes value;
    if (bits && static_cast<size_t>(length) >= size) value.assign(bits + length - size, bits + length);
    X509_PUBKEY_free(encoded);
    return value;
}

class TokenOperationsTest : public CoreTest {
protected:
    // openssl pkeyutl checks the signature of the hash with a PEM public key
    // file; digest names the hash of an RSA signature's DigestInfo.
    bool verifies(const std::string& key, const Bytes& hash, const Bytes& signature,
                  const std::string& digest = "") {
        cli.write("hash", std::string(hash.begin(), hash.end()));
        cli.write("signature", std::string(signature.begin(), signature.end()));
        std::string output;
        const int status = cli.run("pkeyutl -verify -engine gost -pubin -inkey " + key + " -in " +
                                       cli.file("hash") + " -sigfile " + cli.file("signature") +
                                       (digest.empty() ? "" : " -pkeyopt digest:" + digest),
                                   &output);
        return status == 0 && output.find("Signature Verified Successfully") != std::string::npos;
    }

    // The hash openssl computes of the bytes with the gost engine's digest.
    Bytes opensslDigest(const std::string& digest, const std::string& data) {
        cli.write("data", data);
        cli.openssl("dgst -engine gost -" + digest + " -binary -out " + cli.file("md") + " " +
                    cli.file("data"));
        return cli.readBytes("md");
    }

    std::string rawSign(const std::string& id, const std::string& data,
                        const boost::optional<B::HashType>& hash = boost::none,
                        const std::map<std::string, bool>& options = {}) {
        return first().rawSign(slot, id, data, hash, options);
    }

    OpensslCli cli;
};

TEST_F(TokenOperationsTest, DigestsEqualKnownAnswersAndOpenssl) {
    // The examples of RFC 6986: M1 as text, M2 as its bytes.
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    const Bytes m2Bytes = bytesOfHex("d1:e5:20:e2:e5:f2:f0:e8:2c:20:d1:f2:f0:e8:e1:ee:e6:e8:20:e2:ed:f3:f6:"
                                     "e8:2c:20:e2:e5:fe:f2:fa:20:f1:20:ec:"
                                     "ee:f0:ff:20:f1:f2:f0:e5:eb:e0:ec:e8:20:ed:e0:20:f5:f0:e0:e1:f0:fb:ff:"
                                     "20:ef:eb:fa:ea:fb:20:c8:e3:ee:f0:e5:"
                                     "e2:fb");
    const std::string m2(m2Bytes.begin(), m2Bytes.end());
    const struct {
        const std::string& message;
        B::HashType hash;
        const char* expected;  // empty: as openssl dgst with the gost engine gives it
    } cases[] = {
        {m1, B::HASH_TYPE_GOST3411_12_256,
         "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {m1, B::HASH_TYPE_GOST3411_12_512,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a"
         "481332b08e"
         "f7f41797891c1646f48"},
        {m2, B::HASH_TYPE_GOST3411_12_256,
         "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
        {m2, B::HASH_TYPE_GOST3411_12_512,
         "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0"
         "cb9dddc2b6"
         "460143b03dabac9fb28"},
        {m1, B::HASH_TYPE_GOST3411_94, ""},
        {m2, B::HASH_TYPE_GOST3411_94, ""},
    };
    // No login needed; both forms of the token's mechanism give the same digest.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hash) + " of " + std::to_string(c.message.size()) + " bytes");
        const std::string expected =
            *c.expected ? colonHex(c.expected) : hexOf(opensslDigest("md_gost94", c.message));
        for (bool hardware : {false, true})
            EXPECT_EQ(first().digest(slot, c.hash, c.message, {{"useHardwareHash", hardware}}), expected);
    }

    // Base64 input is decoded first; without the option its text is hashed.
    const std::string m2Base64 = "0eUg4uXy8OgsINHy8Ojh7ubo\nIOLt8/"
                                 "boLCDi5f7y+iDxIOzu8P8g8fLw5evg7Ogg7eAg9fDg4fD7/yDv6/rq+yDI4+7w5eL7\n";
    EXPECT_EQ(first().digest(slot, B::HASH_TYPE_GOST3411_12_256, m2Base64, {{"base64", true}}),
              first().digest(slot, B::HASH_TYPE_GOST3411_12_256, m2, {}));
    EXPECT_EQ(first().digest(slot, B::HASH_TYPE_GOST3411_12_256, m2Base64, {{"base64", false}}),
              hexOf(opensslDigest("md_gost12_256", m2Base64)));
}

TEST_F(TokenOperationsTest, DigestRefusesOtherHashCodesAndEmptyData) {
    const struct {
        unsigned long code;
        const char* data;
        const char* comment;
    } cases[] = {
        {B::HASH_TYPE_SHA256, "data", "(none)"},
        {B::HASH_TYPE_MD5, "data", "(none)"},
        {3, "data", "Wrong hash algorithm"},
        {0, "data", "Wrong hash algorithm"},
        // Beyond int, although its low bits are a GOST code.
        {0x100000002ul, "data", "Wrong hash algorithm"},
        {B::HASH_TYPE_GOST3411_12_256, "", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Refused before the device is looked up.
        EXPECT_EQ(badParamsComment([&] { first().digest(slot + 7, c.code, c.data, {}); }), c.comment);
    }
    EXPECT_EQ(errorCodeOf([&] {
                  first().digest(slot, 2, "!!!!", {{"base64", true}});
              }),
              KL_PC_BASE64_DECODE_FAILED);
}

TEST_F(TokenOperationsTest, GostRawSignaturesVerifyWithOpenssl) {
    login(first());
    for (const GostCheck& check : gostChecks) {
        SCOPED_TRACE(keyKinds[check.kind].name);
        const std::string id = generate(first(), keyKinds[check.kind]);
        const std::string key = cli.publicKeyOf(certify(id), "signer");

        // A given hash, with the key's hash code named or not.
        const Bytes hash = pattern(check.hashSize, 3);
        for (const auto& code : {boost::optional<B::HashType>(), boost::make_optional(check.hash)}) {
            const Bytes signature = bytesOfHex(rawSign(id, hexOf(hash), code));
            EXPECT_EQ(signature.size(), 2 * check.hashSize);
            EXPECT_TRUE(verifies(key, hash, signature));
        }

        // Data of any length hashed on the token: the text itself, not a decoding.
        const std::string data = "page data, not colon hex";
        const Bytes signature = bytesOfHex(rawSign(id, data, boost::none, {{"computeHash", true}}));
        EXPECT_TRUE(verifies(key, opensslDigest(check.digest, data), signature));
    }
}

TEST_F(TokenOperationsTest, RsaRawSignaturesVerifyWithOpenssl) {
    login(first());
    const std::string id = generate(first(), keyKinds[kRsa]);
    const std::string key = cli.publicKeyOf(certify(id), "signer");
    const struct {
        B::HashType hash;
        const char* digest;
        size_t size;
    } cases[] = {
        {B::HASH_TYPE_MD5, "md5", 16},
        {B::HASH_TYPE_SHA1, "sha1", 20},
        {B::HASH_TYPE_SHA256, "sha256", 32},
        {B::HASH_TYPE_SHA512, "sha512", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        const Bytes hash = pattern(c.size, 11);
        const Bytes signature = bytesOfHex(rawSign(id, hexOf(hash), c.hash));
        EXPECT_EQ(signature.size(), 128u);
        EXPECT_TRUE(verifies(key, hash, signature, c.digest));

        // A hash of another size is refused, not signed into a DigestInfo no
        // verifier accepts.
        for (size_t wrong : {c.size - 1, c.size + 1}) {
            SCOPED_TRACE(wrong);
            EXPECT_EQ(badParamsComment([&] { rawSign(id, hexOf(pattern(wrong, 11)), c.hash); }),
                      "Wrong data size");
        }
    }
}

TEST_F(TokenOperationsTest, RawSignatureRules) {
    login(first());
    const std::string gostId = generate(first(), keyKinds[kGost256]);
    const std::string gost512Id = generate(first(), keyKinds[kGost512]);
    const std::string rsaId = generate(first(), keyKinds[kRsa]);
    const std::string hash32 = hexOf(pattern(32, 1));
    const std::string hash20 = hexOf(pattern(20, 1));

    const struct {
        const char* name;
        std::function<void()> call;
        const char* comment;
    } refused[] = {
        {"GOST key, another hash code", [&] { rawSign(gostId, hash32, B::HASH_TYPE_GOST3411_94); },
         "Wrong hash type"},
        {"GOST key, 31-byte hash", [&] { rawSign(gostId, hexOf(pattern(31, 1))); }, "Wrong data size"},
        {"GOST 512 key, 32-byte hash", [&] { rawSign(gost512Id, hash32); }, "Wrong data size"},
        {"RSA key, no hash code", [&] { rawSign(rsaId, hash20); }, "Hash type must be specified"},
        {"RSA key, GOST hash code", [&] { rawSign(rsaId, hash32, B::HASH_TYPE_GOST3411_12_256); },
         "Wrong hash algorithm"},
        {"RSA key, SHA-256 code, SHA-1-sized hash", [&] { rawSign(rsaId, hash20, B::HASH_TYPE_SHA256); },
         "Wrong data size"},
        {"hash not colon hex", [&] { rawSign(gostId, "not hex"); }, "Cant decode hex string"},
        {"empty data", [&] { first().rawSign(slot + 7, gostId, "", boost::none, {}); }, "(none)"},
        {"empty key id", [&] { first().rawSign(slot + 7, "", hash32, boost::none, {}); }, "(none)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(badParamsComment(c.call), c.comment);
    }

    // An RSA key never hashes on the token, whatever the hash code.
    for (const auto& code : {boost::optional<B::HashType>(), boost::make_optional(B::HASH_TYPE_SHA1)})
        EXPECT_EQ(errorCodeOf([&] {
                      rawSign(rsaId, "data", code, {{"computeHash", true}});
                  }),
                  KL_PC_KEY_FUNCTION_NOT_PERMITTED);

    // A token failure is an error, never a signature.
    soft().addFault("C_Sign", CKR_DEVICE_ERROR);
    EXPECT_THROW(rawSign(gostId, hash32), OpensslException);
    EXPECT_THROW(rawSign(rsaId, hash20, B::HASH_TYPE_SHA1), OpensslException);
    soft().clearFaults();

    EXPECT_EQ(errorCodeOf([&] { second().rawSign(slot, gostId, hash32, boost::none, {}); }),
              KL_PC_USER_NOT_LOGGED_IN);
}

// The buffer of an RSA signature is sized by a reading of the key's modulus
// made after the key's first use. One that reads shorter (a module that
// misreports the length) leaves less room than the key's signature: a coded
// error, nothing written past the buffer (the sanitizer pass watches it), and
// the key signs again once the module answers right. One that reads longer
// leaves room to spare: the signature is the key's own length and verifies.
TEST_F(TokenOperationsTest, RsaRawSignaturesKeepToTheirBuffer) {
    login(first());
    const std::string id = generate(first(), keyKinds[kRsa]);
    const std::string key = cli.publicKeyOf(certify(id), "signer");
    const Bytes hash = pattern(32, 5);
    const auto sign = [&] { return bytesOfHex(rawSign(id, hexOf(hash), B::HASH_TYPE_SHA256)); };
    EXPECT_EQ(sign().size(), 128u);

    soft().addLengthFault("C_GetAttributeValue", "64", CKA_MODULUS);
    EXPECT_EQ(errorCodeOf([&] { sign(); }), KL_PC_DEFAULT_ERROR);
    soft().clearFaults();
    EXPECT_TRUE(verifies(key, hash, sign(), "sha256"));

    soft().addLengthFault("C_GetAttributeValue", "256", CKA_MODULUS);
    const Bytes signature = sign();
    soft().clearFaults();
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(verifies(key, hash, signature, "sha256"));
}

TEST_F(TokenOperationsTest, VkoEqualsTheGostEngineOnThePeersSideAndPublicValuesMatch) {
    const Openssl::Ptr<ENGINE> gost(ENGINE_by_id("gost"));
    ASSERT_NE(gost, nullptr);
    ASSERT_EQ(ENGINE_init(gost.get()), 1);
    const std::unique_ptr<ENGINE, decltype(&ENGINE_finish)> initialised(gost.get(), ENGINE_finish);

    login(first());
    for (const GostCheck& check : gostChecks) {
        SCOPED_TRACE(keyKinds[check.kind].name);
        const std::string id = generate(first(), keyKinds[check.kind]);
        const Openssl::Ptr<X509> certificate = parsePem(certify(id));
        ASSERT_NE(certificate, nullptr);
        EVP_PKEY* tokenPublic = X509_get0_pubkey(certificate.get());
        const size_t valueSize = 2 * check.hashSize;
        EXPECT_EQ(first().getPublicKeyValue(slot, id, {}), hexOf(gostPublicValue(tokenPublic, valueSize)));

        // The peer: a key of the gost engine, deriving with the token key's public key.
        const Openssl::Ptr<EVP_PKEY_CTX> generation(
            EVP_PKEY_CTX_new_id(keyKinds[check.kind].keyType, gost.get()));
        EVP_PKEY* made = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(generation.get()), 1);
        ASSERT_GT(EVP_PKEY_CTX_ctrl_str(generation.get(), "paramset", "A"), 0);
        ASSERT_EQ(EVP_PKEY_keygen(generation.get(), &made), 1);
        const Openssl::Ptr<EVP_PKEY> peer(made);

        const Openssl::Ptr<EVP_PKEY_CTX> agreement(EVP_PKEY_CTX_new(peer.get(), gost.get()));
        ASSERT_EQ(EVP_PKEY_derive_init(agreement.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(agreement.get(), tokenPublic), 1);
        ASSERT_GT(EVP_PKEY_CTX_ctrl_str(agreement.get(), "ukmhex", "1122334455667788"), 0);
        Bytes expected(64);
        size_t length = expected.size();
        ASSERT_EQ(EVP_PKEY_derive(agreement.get(), expected.data(), &length), 1);
        expected.resize(length);

        const std::string derived = first().derive(slot, id, hexOf(gostPublicValue(peer.get(), valueSize)),
                                                   "11:22:33:44:55:66:77:88");
        EXPECT_EQ(derived, hexOf(expected));
        EXPECT_EQ(bytesOfHex(derived).size(), 32u);
    }
}

TEST_F(TokenOperationsTest, DerivationAndPublicValueRules) {
    login(first());
    const std::string id256 = generate(first(), keyKinds[kGost256]);
    const std::string id512 = generate(first(), keyKinds[kGost512]);
    const std::string rsaId = generate(first(), keyKinds[kRsa]);
    const std::string value64 = hexOf(pattern(64, 5)), value128 = hexOf(pattern(128, 5));
    const std::string ukm = "01:02:03:04:05:06:07:08";

    const struct {
        const char* name;
        std::function<void()> call;
        const char* comment;
    } refused[] = {
        {"UKM of 7 bytes", [&] { first().derive(slot, id256, value64, "01:02:03:04:05:06:07"); },
         "Wrong ukm size"},
        {"UKM of 9 bytes", [&] { first().derive(slot, id256, value64, ukm + ":09"); }, "Wrong ukm size"},
        {"UKM of zeros", [&] { first().derive(slot, id256, value64, "00:00:00:00:00:00:00:00"); }, "Bad ukm"},
        {"512-bit key, 64-byte value", [&] { first().derive(slot, id512, value64, ukm); }, "Wrong key size"},
        {"256-bit key, 128-byte value", [&] { first().derive(slot, id256, value128, ukm); },
         "Wrong key size"},
        {"empty UKM", [&] { first().derive(slot + 7, id256, value64, ""); }, "(none)"},
        {"empty public value", [&] { first().derive(slot + 7, id256, "", ukm); }, "(none)"},
        {"empty key id", [&] { first().derive(slot + 7, "", value64, ukm); }, "(none)"},
        {"public value of an empty key id", [&] { first().getPublicKeyValue(slot + 7, "", {}); }, "(none)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(badParamsComment(c.call), c.comment);
    }

    EXPECT_EQ(errorCodeOf([&] { first().derive(slot, rsaId, value64, ukm); }),
              KL_PC_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(errorCodeOf([&] { first().getPublicKeyValue(slot, rsaId, {}); }),
              KL_PC_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(bytesOfHex(first().getPublicKeyValue(slot, id512, {})).size(), 128u);

    soft().addFault("C_DeriveKey", CKR_DEVICE_ERROR);
    const std::string peerValue = first().getPublicKeyValue(slot, id256, {});
    EXPECT_THROW(first().derive(slot, id256, peerValue, ukm), OpensslException);
    soft().clearFaults();

    for (const auto& call : std::vector<std::function<void()>>{
             [&] { second().derive(slot, id256, value64, ukm); },
             [&] { second().getPublicKeyValue(slot, id256, {}); },
         })
        EXPECT_EQ(errorCodeOf(call), KL_PC_USER_NOT_LOGGED_IN);
}

TEST_F(TokenOperationsTest, TheJournalIsSignedByTheKey) {
    login(first());
    const std::string id = generate(first(), keyKinds[kGost512]);
    const std::string rsaId = generate(first(), keyKinds[kRsa]);

    // An empty journal: nothing is hashed or signed.
    Journal empty;
    const auto calls = tokenCalls([&] { empty = first().journal(slot, id); });
    EXPECT_TRUE(empty.journal.empty());
    EXPECT_TRUE(empty.signature.empty());
    EXPECT_FALSE(called(calls, "C_Sign"));
    EXPECT_FALSE(called(calls, "C_DigestInit"));

    const Bytes entries = pattern(300, 9);
    soft().setJournal(slot, entries);
    const Journal journal = first().journal(slot, id);
    EXPECT_EQ(journal.journal, entries);
    EXPECT_TRUE(verifies(cli.publicKeyOf(certify(id), "signer"),
                         opensslDigest("md_gost12_512", std::string(entries.begin(), entries.end())),
                         journal.signature));

    EXPECT_EQ(errorCodeOf([&] { first().journal(slot, rsaId); }), KL_PC_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(badParamsComment([&] { first().journal(slot + 7, ""); }), "(none)");
    EXPECT_EQ(errorCodeOf([&] { second().journal(slot, id); }), KL_PC_USER_NOT_LOGGED_IN);
}

TEST_F(TokenOperationsTest, FormattingNeedsNoLoginAndKeepsTheLabelUnlessGiven) {
    login(first());
    generate(first(), keyKinds[kGost256]);
    const std::string label = soft().token(slot)["label"];

    // The second core never logged in; no new user PIN stands for the factory one.
    second().formatToken(slot, {{"adminPin", kSoPin}});
    auto fields = soft().token(slot);
    EXPECT_EQ(fields["label"], label);
    EXPECT_EQ(fields["userpin"], Pkcs11DeviceSettings().defaultUserPin);
    EXPECT_TRUE(soft().objects(slot).empty());

    second().formatToken(slot, {{"adminPin", kSoPin}, {"newUserPin", "55667788"}, {"label", "Renamed"}});
    fields = soft().token(slot);
    EXPECT_EQ(fields["label"], "Renamed");
    EXPECT_EQ(fields["userpin"], "55667788");
}

}  // namespace
}  // namespace coretest
