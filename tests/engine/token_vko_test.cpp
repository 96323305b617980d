// kl_ge_vko: key transports of token keys are derived and unwrapped on the token.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "fake_token.h"
#include "gost_methods.h"

namespace {

using namespace kltest;

// Minimal DER writer for building key transports.
Bytes tlv(unsigned char tag, const Bytes& content) {
    // DER length: short form below 128, 0x81 plus one byte below 256, otherwise 0x82 plus two
    // big-endian bytes. For example, 200 bytes of content gives 0x81 0xC8.
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Complete DER OIDs, tag and length included, spliced into the transport parameters as they are.
const Bytes kCryptoProA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
const Bytes kTc26Z = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
const Bytes kCryptoProB = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x02};
const Bytes kUnknownOid = {0x06, 0x03, 0x2A, 0x03, 0x04};

// The defaults (a 32-byte encrypted key, 4-byte MAC and 8-byte UKM) make a transport the engine
// accepts; each refusal case changes one field.
struct TransportParts {
    Bytes encryptedKey = Bytes(32, 0xE0);
    Bytes mac = Bytes(4, 0x3A);
    Bytes paramSet = kCryptoProA;
    Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    // When false, the [0] element holding the ephemeral key is left out.
    bool withEphemeral = true;
};

// GostR3410-KeyTransport with the ephemeral key's SubjectPublicKeyInfo.
Bytes transport(const TransportParts& t, EVP_PKEY* ephemeral) {
    unsigned char* spki = nullptr;
    // i2d_PUBKEY allocates the DER, which is copied and then freed with OPENSSL_free.
    int len = i2d_PUBKEY(ephemeral, &spki);
    Bytes spkiDer(spki, spki + len);
    OPENSSL_free(spki);
    // Strips the SubjectPublicKeyInfo's SEQUENCE header: 2 bytes in short form, or 2 plus the
    // count of length bytes in long form (0x81 gives 3). The content is then re-wrapped under tag
    // 0xA0.
    const Bytes spkiContent(spkiDer.begin() + (spkiDer[1] & 0x80 ? 2 + (spkiDer[1] & 0x7F) : 2),
                            spkiDer.end());
    // Encrypted key info: a SEQUENCE of two OCTET STRINGs, the key and then the MAC.
    const Bytes encrypted = tlv(0x30, cat({tlv(0x04, t.encryptedKey), tlv(0x04, t.mac)}));
    const Bytes params =
        tlv(0xA0, cat({t.paramSet, t.withEphemeral ? tlv(0xA0, spkiContent) : Bytes(), tlv(0x04, t.ukm)}));
    return tlv(0x30, cat({encrypted, params}));
}

// The ephemeral public value as the token wants it: x then y, little-endian.
Bytes littleEndianPublic(EVP_PKEY* key) {
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    const EC_GROUP* g = EC_KEY_get0_group(ec);
    // Each coordinate is padded to n bytes, the byte length of the group order. A short coordinate
    // therefore keeps its zero, which lands at the high end in little-endian order.
    const int n = BN_num_bytes(EC_GROUP_get0_order(g));
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g, EC_KEY_get0_public_key(ec), x, y, nullptr);
    Bytes out(2 * n);
    BN_bn2lebinpad(x, out.data(), n);
    BN_bn2lebinpad(y, out.data() + n, n);
    BN_free(x);
    BN_free(y);
    return out;
}

// Little-endian 32-bit value as in the expected derive parameter; le32(8) is 08 00 00 00.
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class TokenVko : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = klgostEngine();
        ERR_clear_error();
    }
    // Decrypts a transport with a token key of the given type; returns kl_ge_vko's result.
    int decrypt(int nid, const Bytes& in, Bytes& out) {
        // key_ and ctx_ stay in the fixture, so the size query at the end of the refusal test
        // reuses the context of the last decrypt.
        key_ = softwareKey(nid);
        fake_.attach(key_.get(), 0x99);
        ctx_.reset(EVP_PKEY_CTX_new(key_.get(), nullptr));
        EVP_PKEY_decrypt_init(ctx_.get());
        // len starts at out's size, and out is cut to the length kl_ge_vko reports.
        size_t len = out.size();
        int rv = kl_ge_vko(ctx_.get(), out.data(), &len, in.data(), in.size());
        out.resize(len);
        return rv;
    }
    Openssl::Ptr<ENGINE> engine_;
    FakeToken fake_;
    Openssl::Ptr<EVP_PKEY> key_;
    Openssl::Ptr<EVP_PKEY_CTX> ctx_;
};

struct DeriveCase {
    const char* name;
    int nid;
    Bytes paramSet;
    CK_MECHANISM_TYPE mechanism;
};

TEST_F(TokenVko, DerivesUnwrapsAndReadsTheKeyOnTheToken) {
    const DeriveCase cases[] = {
        {"2001, CryptoPro A", NID_id_GostR3410_2001, kCryptoProA, CKM_GOSTR3410_DERIVE},
        {"2012-256, tc26 Z", NID_id_GostR3410_2012_256, kTc26Z, CKM_KL_GOSTR3410_12_DERIVE},
        {"2012-512, CryptoPro A", NID_id_GostR3410_2012_512, kCryptoProA, CKM_KL_GOSTR3410_12_DERIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        Openssl::Ptr<EVP_PKEY> ephemeral = softwareKey(c.nid);
        TransportParts parts;
        parts.paramSet = c.paramSet;
        Bytes out(32);
        ASSERT_EQ(decrypt(c.nid, transport(parts, ephemeral.get()), out), 1);
        EXPECT_EQ(out, fake_.keyValue);
        // Derive, unwrap, read the key value, then destroy both session objects.
        ASSERT_EQ(fake_.functions(),
                  (std::vector<std::string>{"C_DeriveKey", "C_UnwrapKey", "C_GetAttributeValue",
                                            "C_DestroyObject", "C_DestroyObject"}));
        const FakeCall& derive = fake_.calls[0];
        EXPECT_EQ(derive.mechanism, c.mechanism);
        EXPECT_EQ(derive.object, 0x99u);
        const Bytes pub = littleEndianPublic(ephemeral.get());
        // The 2001 mechanism's parameter has a zero field and a bare UKM. The 2012 mechanism puts
        // the public key's length (64 or 128) in that field and prefixes the UKM with its length,
        // 8.
        if (c.mechanism == CKM_GOSTR3410_DERIVE)
            EXPECT_EQ(derive.parameter, cat({le32(CKD_KL_CPDIVERSIFY_KDF), le32(0), pub, parts.ukm}));
        else
            EXPECT_EQ(derive.parameter,
                      cat({le32(CKD_KL_CPDIVERSIFY_KDF), le32(pub.size()), pub, le32(8), parts.ukm}));
        // The fourth derive template attribute carries the parameter set OID bytes exactly as in
        // the transport.
        ASSERT_EQ(derive.tmpl.size(), 4u);
        EXPECT_EQ(derive.tmpl[3].first, CKA_GOST28147_PARAMS);
        EXPECT_EQ(derive.tmpl[3].second, c.paramSet);
        const FakeCall& unwrap = fake_.calls[1];
        EXPECT_EQ(unwrap.mechanism, CKM_GOST28147_KEY_WRAP);
        EXPECT_EQ(unwrap.parameter, parts.ukm);
        // C_UnwrapKey is given handle 0xD1; objects are then destroyed 0xE2 first and 0xD1 last.
        EXPECT_EQ(unwrap.object, 0xD1u);
        // The wrapped key handed to the token is the 32-byte encrypted key followed by the 4-byte
        // MAC, 36 bytes.
        EXPECT_EQ(unwrap.tmpl[0].second, cat({parts.encryptedKey, parts.mac}));
        EXPECT_EQ(fake_.calls[3].object, 0xE2u);
        EXPECT_EQ(fake_.calls[4].object, 0xD1u);
    }
}

// An ephemeral key whose x coordinate has a leading zero byte (k = 157 on the
// CryptoPro A curve) is encoded with the zero: 64 bytes in all.
TEST_F(TokenVko, EncodesShortCoordinatesWithTheirZeros) {
    Openssl::Ptr<EVP_PKEY> ephemeral = softwareKey(NID_id_GostR3410_2001);
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(ephemeral.get()));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM *k = BN_new(), *x = BN_new(), *y = BN_new();
    BN_set_word(k, 157);
    ASSERT_TRUE(EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr));
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(group, point, x, y, nullptr));
    // x is 31 bytes, so an unpadded encoding would give 63 bytes instead of 64.
    EXPECT_EQ(BN_num_bytes(x), 31);
    ASSERT_TRUE(EC_KEY_set_private_key(ec, k));
    ASSERT_TRUE(EC_KEY_set_public_key(ec, point));
    EC_POINT_free(point);
    BN_free(k);
    BN_free(x);
    BN_free(y);
    Bytes out(32);
    ASSERT_EQ(decrypt(NID_id_GostR3410_2001, transport(TransportParts(), ephemeral.get()), out), 1);
    const Bytes pub = littleEndianPublic(ephemeral.get());
    ASSERT_EQ(pub.size(), 64u);
    // Byte 31 is x's most significant byte in little-endian order: the padding zero.
    EXPECT_EQ(pub[31], 0);
    EXPECT_EQ(fake_.calls.at(0).parameter,
              cat({le32(CKD_KL_CPDIVERSIFY_KDF), le32(0), pub, TransportParts().ukm}));
}

// result -1 with a GOST library reason marks transports that fail to parse. result 0 with reason 0
// marks transports that parse but that kl_ge_vko refuses without queuing an error.
struct RefusalCase {
    const char* name;
    TransportParts parts;
    int result;
    int reason;  // 0: nothing queued
    int ephemeralType = NID_id_GostR3410_2012_256;
};

// Applies one change to default parts; the captureless lambdas below convert to this function
// pointer.
TransportParts with(void (*change)(TransportParts&)) {
    TransportParts t;
    change(t);
    return t;
}

TEST_F(TokenVko, RefusesBadTransportsWithoutCallingTheToken) {
    const RefusalCase cases[] = {
        {"unknown parameter set", with([](TransportParts& t) { t.paramSet = kUnknownOid; }), -1,
         GOST_R_ERROR_PARSING_CIPHER_NID},
        {"16-byte UKM", with([](TransportParts& t) { t.ukm.resize(16, 9); }), -1,
         GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
        {"40-byte encrypted key", with([](TransportParts& t) { t.encryptedKey.resize(40, 1); }), -1,
         GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
        {"8-byte MAC", with([](TransportParts& t) { t.mac.resize(8, 1); }), -1,
         GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO},
        {"known parameter set the token does not take",
         with([](TransportParts& t) { t.paramSet = kCryptoProB; }), 0, 0},
        {"no ephemeral key", with([](TransportParts& t) { t.withEphemeral = false; }), 0, 0},
        {"RSA ephemeral key", TransportParts(), 0, 0, EVP_PKEY_RSA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        Openssl::Ptr<EVP_PKEY> ephemeral(
            c.ephemeralType == EVP_PKEY_RSA ? EVP_RSA_gen(1024) : softwareKey(c.ephemeralType).release());
        Bytes out(32);
        ERR_clear_error();
        EXPECT_EQ(decrypt(NID_id_GostR3410_2012_256, transport(c.parts, ephemeral.get()), out), c.result);
        // No refusal reaches the token.
        EXPECT_TRUE(fake_.calls.empty());
        unsigned long e = ERR_get_error();
        if (c.reason == 0) {
            EXPECT_EQ(e, 0u);
        } else {
            EXPECT_EQ(ERR_GET_LIB(e), get_GOST_lib_error_code());
            EXPECT_EQ(ERR_GET_REASON(e), c.reason);
        }
    }
    Bytes out(32);
    // Input that is not DER at all also fails with -1 and a parsing reason.
    EXPECT_EQ(decrypt(NID_id_GostR3410_2001, bytesOf("not a key transport"), out), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
    // A size query answers 32 without reading the transport.
    size_t len = 0;
    EXPECT_EQ(kl_ge_vko(ctx_.get(), nullptr, &len, nullptr, 0), 1);
    EXPECT_EQ(len, 32u);
    EXPECT_TRUE(fake_.calls.empty());
}

// reportedAs is the function name expected in the queued error.
struct TokenFailureCase {
    const char* function;
    CK_RV rv;
    const char* reportedAs;
    std::vector<std::string> calls;
};

// Every session key made on the way is destroyed, whichever step fails.
TEST_F(TokenVko, TokenFailuresCleanUpTheirSessionKeys) {
    // A failed derive leaves nothing to destroy, a failed unwrap destroys the derived key, and a
    // failed read destroys both objects. Reads are reported as "unwrap".
    const TokenFailureCase cases[] = {
        {"C_DeriveKey", CKR_MECHANISM_PARAM_INVALID, "derive", {"C_DeriveKey"}},
        {"C_UnwrapKey", CKR_WRAPPED_KEY_INVALID, "unwrap", {"C_DeriveKey", "C_UnwrapKey", "C_DestroyObject"}},
        {"C_GetAttributeValue",
         CKR_ATTRIBUTE_SENSITIVE,
         "unwrap",
         {"C_DeriveKey", "C_UnwrapKey", "C_GetAttributeValue", "C_DestroyObject", "C_DestroyObject"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        fake_.calls.clear();
        fake_.failures = {{c.function, c.rv}};
        Openssl::Ptr<EVP_PKEY> ephemeral = softwareKey(NID_id_GostR3410_2001);
        Bytes out(32);
        ERR_clear_error();
        EXPECT_EQ(decrypt(NID_id_GostR3410_2001, transport(TransportParts(), ephemeral.get()), out), 0);
        EXPECT_EQ(fake_.functions(), c.calls);
        const char* func = nullptr;
        unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_GET_LIB(e), get_KLGE_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), kl_ge_convert_p11_err(c.rv));
        EXPECT_STREQ(func, c.reportedAs);
    }
}

}  // namespace
