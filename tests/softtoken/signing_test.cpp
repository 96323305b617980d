// Key generation and signing: GOST R 34.10 (2001, 2012-256, 2012-512) and RSA,
// the checks before signing, and confirmation with or without the user.
#include "token_test_util.h"

#include <st_crypto.h>

using namespace sttest;
namespace crypto = softtoken::crypto;

namespace {

// As a UserTest, each test starts with session s open and the user logged in.
class SigningTest : public UserTest {};

// Each case generates a pair, signs a fixed hash, verifies the signature against the public value,
// then flips one hash bit and expects verification to fail.
TEST_F(SigningTest, GostPairsSignAndVerify) {
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE gen, sign;
        CK_KEY_TYPE type;
        // An empty hash leaves CKA_GOSTR3411_PARAMS out of gostPair's templates.
        Bytes params, hash;
        crypto::GostKind kind;
        size_t size;  // bytes of the hash and of each coordinate pair half
    } cases[] = {
        {"2001 A",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         CKM_GOSTR3410,
         CKK_GOSTR3410,
         kParamA,
         {},
         crypto::GostKind::G2001,
         32},
        {"2001 XA", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKK_GOSTR3410, kParamXA, kHash94,
         crypto::GostKind::G2001, 32},
        {"2012-256 B", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKK_GOSTR3410, kParamB, kHash256,
         crypto::GostKind::G2012_256, 32},
        {"2012-512 A",
         CKM_KL_GOSTR3410_512_KEY_PAIR_GEN,
         CKM_KL_GOSTR3410_512,
         CKK_KL_GOSTR3410_512,
         kParam512A,
         {},
         crypto::GostKind::G2012_512,
         64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = gostPair(s, c.gen, c.type, c.params, c.hash);
        Bytes pub = attr(s, keys.first, CKA_VALUE);
        // The public value is two coordinates of size bytes each: 64 bytes for the 256-bit kinds,
        // 128 for 512.
        EXPECT_EQ(pub.size(), 2 * c.size);
        Bytes hash(c.size, 0x5A), sig;
        ASSERT_EQ(sign(s, c.sign, keys.second, hash, &sig), CKR_OK);
        EXPECT_EQ(sig.size(), 2 * c.size);
        EXPECT_TRUE(crypto::gostVerify(c.kind, c.params, pub, hash, sig));
        hash[0] ^= 1;
        EXPECT_FALSE(crypto::gostVerify(c.kind, c.params, pub, hash, sig));
    }
}

TEST_F(SigningTest, GenerationRefusals) {
    CK_KEY_TYPE type = CKK_GOSTR3410;
    CK_MECHANISM gost{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    // An object identifier that the module must refuse as key parameters.
    Bytes bad = {0x06, 0x03, 0x2A, 0x03, 0x04};
    CK_ATTRIBUTE badParams[] = {{CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_GOSTR3410_PARAMS, bad.data(), bad.size()}};
    // A null pointer with zero length counts as no parameters.
    CK_ATTRIBUTE emptyParams[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_GOSTR3410_PARAMS, nullptr, 0}};
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(f->C_GenerateKeyPair(s, &gost, badParams, 2, nullptr, 0, &pub, &priv),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // No parameters: parameter set A.
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gost, emptyParams, 2, nullptr, 0, &pub, &priv), CKR_OK);
    EXPECT_EQ(attr(s, pub, CKA_GOSTR3410_PARAMS), kParamA);
    CK_RV rv;
    // Both 256 and 4096 bits are refused, while 1024 is accepted elsewhere.
    for (CK_ULONG size : {256UL, 4096UL}) {
        rsaPair(s, size, &rv);
        EXPECT_EQ(rv, CKR_KEY_SIZE_RANGE) << size;
    }
    // After the mechanism is removed from slot 0, the same template that succeeded above gets
    // CKR_MECHANISM_INVALID.
    soft().removeMechanism(0, CKM_GOSTR3410_KEY_PAIR_GEN);
    EXPECT_EQ(f->C_GenerateKeyPair(s, &gost, emptyParams, 2, nullptr, 0, &pub, &priv), CKR_MECHANISM_INVALID);
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The template has no CKA_MODULUS_BITS, so the module cannot pick a key size.
    CK_ATTRIBUTE noBits[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    EXPECT_EQ(f->C_GenerateKeyPair(s, &rsa, noBits, 1, nullptr, 0, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(SigningTest, RsaSignsDigestInfo) {
    auto keys = rsaPair(s, 1024);
    Bytes modulus = attr(s, keys.first, CKA_MODULUS), exponent = attr(s, keys.first, CKA_PUBLIC_EXPONENT);
    EXPECT_EQ(modulus.size(), 128u);
    EXPECT_EQ(exponent, (Bytes{1, 0, 1}));
    // A 15-byte DigestInfo header; the resize appends a 20-byte digest of 0x11 bytes, 35 bytes in
    // all.
    Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    digestInfo.resize(digestInfo.size() + 20, 0x11);
    Bytes sig;
    ASSERT_EQ(sign(s, CKM_RSA_PKCS, keys.second, digestInfo, &sig), CKR_OK);
    EXPECT_TRUE(crypto::rsaVerifyPkcs1(modulus, exponent, digestInfo, sig));
    // With a 128-byte modulus, PKCS#1 v1.5 padding leaves room for at most 128 - 11 = 117 bytes of
    // data, so 118 is out of range.
    EXPECT_EQ(sign(s, CKM_RSA_PKCS, keys.second, Bytes(118, 1), &sig), CKR_DATA_LEN_RANGE);
}

// sign() runs C_SignInit, a length query and the real C_Sign, so each case fails at whichever step
// the module checks.
TEST_F(SigningTest, ChecksBeforeSigning) {
    auto gost = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> noSign = {{CKA_SIGN, &no, 1}};
    // The appended CKA_SIGN false follows gostPair's own CKA_SIGN true; the expected
    // CKR_KEY_FUNCTION_NOT_PERMITTED shows the later entry decides.
    auto verifyOnly = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA, {}, noSign);
    Bytes hash(32, 1), sig;
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        Bytes data;
        CK_RV rv;
    } cases[] = {
        {"wrong key type", CKM_RSA_PKCS, gost.second, hash, CKR_KEY_TYPE_INCONSISTENT},
        {"512 mechanism, 256 key", CKM_KL_GOSTR3410_512, gost.second, Bytes(64, 1),
         CKR_KEY_TYPE_INCONSISTENT},
        {"public key", CKM_GOSTR3410, gost.first, hash, CKR_KEY_TYPE_INCONSISTENT},
        {"no CKA_SIGN", CKM_GOSTR3410, verifyOnly.second, hash, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"short hash", CKM_GOSTR3410, gost.second, Bytes(31, 1), CKR_DATA_LEN_RANGE},
        {"unknown mechanism", CKM_SHA256_RSA_PKCS, gost.second, hash, CKR_MECHANISM_INVALID},
        {"no such key", CKM_GOSTR3410, 0xdead, hash, CKR_KEY_HANDLE_INVALID},
    };
    for (const auto& c : cases) EXPECT_EQ(sign(s, c.mech, c.key, c.data, &sig), c.rv) << c.name;
    // One operation at a time; C_Sign without SignInit.
    CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &m, gost.second), CKR_OK);
    EXPECT_EQ(f->C_SignInit(s, &m, gost.second), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 10;
    sig.resize(10);
    EXPECT_EQ(f->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_BUFFER_TOO_SMALL);  // keeps the operation
    // The short call reports the needed 64 bytes and keeps the operation, so the next call can
    // complete it.
    EXPECT_EQ(len, 64u);
    sig.resize(64);
    EXPECT_EQ(f->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_OK);
    // A successful C_Sign ends the operation.
    EXPECT_EQ(f->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // Logged out: private keys are out of reach.
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    // Logged out, the private key is not reachable and the sign fails.
    EXPECT_EQ(sign(s, CKM_GOSTR3410, gost.second, hash, &sig), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SigningTest, ConfirmationAndTheVendorPathWithoutIt) {
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> confirm = {{CKA_KL_NEED_CONFIRM, &yes, 1}};
    auto confirmed = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA, {}, confirm);
    auto plain = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    EXPECT_EQ(attr(s, plain.second, CKA_KL_NEED_CONFIRM),
              Bytes{CK_FALSE});  // present even when not asked for
    EXPECT_EQ(attr(s, confirmed.second, CKA_KL_NEED_CONFIRM), Bytes{CK_TRUE});
    Bytes hash(32, 7), sig;
    // Queued answers are used in order: the first sign is refused, the second accepted.
    soft().queueConfirmations(0, {false, true});
    EXPECT_EQ(sign(s, CKM_GOSTR3410, confirmed.second, hash, &sig), CKR_FUNCTION_REJECTED);
    EXPECT_EQ(sign(s, CKM_GOSTR3410, confirmed.second, hash, &sig), CKR_OK);
    soft().setTokenField(0, "confirm", "no");  // nobody answers: rejected
    EXPECT_EQ(sign(s, CKM_GOSTR3410, confirmed.second, hash, &sig), CKR_FUNCTION_REJECTED);
    EXPECT_EQ(sign(s, CKM_GOSTR3410, plain.second, hash, &sig), CKR_OK);  // keys without the attribute

    // The vendor entries come from the extended function list through mod.entry.
    auto init = mod.entry<KL_EXT_SIGN_INIT_NOCONFIRM>(KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM);
    auto signNc = mod.entry<KL_EXT_SIGN_NOCONFIRM>(KL_EXT_ENTRY_SIGN_NOCONFIRM);
    CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(init(s, &m, plain.second), CKR_FUNCTION_NOT_SUPPORTED);  // token type 1
    // Token type 4 enables the path, but keys that need confirmation are still refused.
    soft().setTokenField(0, "type", "4");
    EXPECT_EQ(init(s, &m, confirmed.second), CKR_KEY_FUNCTION_NOT_PERMITTED);
    ASSERT_EQ(init(s, &m, plain.second), CKR_OK);
    CK_ULONG len = 64;
    sig.assign(64, 0);
    ASSERT_EQ(signNc(s, hash.data(), 32, sig.data(), &len), CKR_OK);
    Bytes pub = attr(s, plain.first, CKA_VALUE);
    // The signature made without confirmation verifies with the plain key's public value.
    EXPECT_TRUE(crypto::gostVerify(crypto::GostKind::G2001, kParamA, pub, hash, sig));
}

}  // namespace
