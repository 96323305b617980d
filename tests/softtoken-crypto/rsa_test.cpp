// RSA keys, PKCS#1 v1.5 signatures and decryption interoperate with the
// openssl command line.
#include "cli.h"

#include <gtest/gtest.h>
#include <klpkcs11.h>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// DigestInfo of SHA-256 over data.
Bytes sha256DigestInfo(const Bytes& data) {
    // A fixed 19-byte DER header, then the 32-byte hash, for 51 bytes in total.
    Bytes info = fromHex("3031300d060960864801650304020105000420");
    const Bytes h = digest(DigestKind::Sha256, data);
    info.insert(info.end(), h.begin(), h.end());
    return info;
}

// The parameter is the modulus size in bits. SetUp generates the key and has the command line
// derive pub.pem from its DER.
class RsaTest : public ::testing::TestWithParam<unsigned long> {
protected:
    void SetUp() override {
        key = rsaGenerate(GetParam());
        dir.write("priv.der", key.privateDer);
        const CliResult r = openssl("rsa -inform DER -in '" + dir.file("priv.der") + "' -pubout -out '" +
                                    dir.file("pub.pem") + "'");
        // An ASSERT failure in SetUp stops that test before its body runs.
        ASSERT_EQ(r.status, 0) << r.output;
    }
    TempFolder dir;
    RsaKeyPair key;
};

TEST_P(RsaTest, KeyHasTheSizeAndExponentAsked) {
    ASSERT_EQ(key.modulus.size() * 8, GetParam());
    // A top byte of 0x80 or more means every bit is used, e.g. 128 full bytes for 1024 bits.
    EXPECT_GE(key.modulus[0], 0x80);
    // The public exponent must be 65537.
    EXPECT_EQ(toHex(key.publicExponent), "010001");
}

TEST_P(RsaTest, SignatureVerifiesWithTheCommandLine) {
    const Bytes info = sha256DigestInfo(bytesOf("signed text"));
    const Bytes sig = rsaSignPkcs1(key.privateDer, info);
    ASSERT_EQ(sig.size(), key.modulus.size());
    dir.write("info", info);
    dir.write("sig", sig);
    // pkeyutl signs and verifies the raw DigestInfo with PKCS#1 v1.5 padding, the same input
    // rsaSignPkcs1 was given.
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey '" + dir.file("pub.pem") + "' -in '" + dir.file("info") +
                      "' -sigfile '" + dir.file("sig") + "'")
                  .status,
              0);
    EXPECT_TRUE(rsaVerifyPkcs1(key.modulus, key.publicExponent, info, sig));
    Bytes bad = sig;
    // A signature with one bit flipped, and then a valid signature over other data, must both be
    // refused.
    bad[10] ^= 1;
    EXPECT_FALSE(rsaVerifyPkcs1(key.modulus, key.publicExponent, info, bad));
    EXPECT_FALSE(rsaVerifyPkcs1(key.modulus, key.publicExponent, sha256DigestInfo(bytesOf("other")), sig));
}

TEST_P(RsaTest, DecryptsWhatTheCommandLineEncrypts) {
    const Bytes secret = randomBytes(32);
    dir.write("secret", secret);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey '" + dir.file("pub.pem") + "' -in '" +
                      dir.file("secret") + "' -out '" + dir.file("ct") + "'")
                  .status,
              0);
    // Compared as hex, so a mismatch prints readably.
    EXPECT_EQ(toHex(rsaDecryptPkcs1(key.privateDer, dir.read("ct"))), toHex(secret));
}

// Each RsaTest runs with a 1024-bit and a 2048-bit key.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaTest, ::testing::Values(1024ul, 2048ul));

TEST(Rsa, BadInputGetsItsCodedError) {
    TempFolder dir;
    const RsaKeyPair key = rsaGenerate(1024);
    dir.write("priv.der", key.privateDer);
    ASSERT_EQ(openssl("rsa -inform DER -in '" + dir.file("priv.der") + "' -pubout -out '" +
                      dir.file("pub.pem") + "'")
                  .status,
              0);
    // A block that decrypts to type-1 padding: refused as type 2.
    Bytes block(128, 0xFF);
    // 00 01 followed by FF bytes and a 00 separator at index 100 is the type-1 block layout;
    // encrypting it raw with padding mode none makes a ciphertext whose padding type is wrong for
    // decryption.
    block[0] = 0x00;
    block[1] = 0x01;
    block[100] = 0x00;
    dir.write("block", block);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey '" + dir.file("pub.pem") +
                      "' -pkeyopt rsa_padding_mode:none -in '" + dir.file("block") + "' -out '" +
                      dir.file("ct") + "'")
                  .status,
              0);
    const Bytes badPadding = dir.read("ct");

    expectCodedErrors({
        {"key too small", [] { rsaGenerate(256); }, CKR_KEY_SIZE_RANGE},
        {"key too large", [] { rsaGenerate(1u << 20); }, CKR_KEY_SIZE_RANGE},
        {"data longer than the modulus allows", [&] { rsaSignPkcs1(key.privateDer, Bytes(118, 1)); },
         CKR_DATA_LEN_RANGE},
        {"bad padding", [&] { rsaDecryptPkcs1(key.privateDer, badPadding); }, CKR_ENCRYPTED_DATA_INVALID},
        {"short ciphertext", [&] { rsaDecryptPkcs1(key.privateDer, Bytes(127, 1)); },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"unreadable private key", [&] { rsaSignPkcs1(Bytes(40, 0x30), Bytes(20, 1)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
    });
    // 117 bytes, 128 minus 11, is the largest input that fits.
    EXPECT_NO_THROW(rsaSignPkcs1(key.privateDer, Bytes(117, 1))) << "longest data that fits";
}

}  // namespace
