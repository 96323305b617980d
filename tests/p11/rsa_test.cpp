// Token RSA method and RSA signing over a DigestInfo.

#include "gost_support.h"

#include <openssl/rand.h>

#include <optional>
#include <vector>

namespace {

using namespace p11test;

class RsaTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        pickTokenSlot(true);
    }

    PKCS11_KEY* rsaKey(unsigned bits, unsigned char tag) {
        EXPECT_EQ(generateRsa(slot_->token, bits, {tag}), 0);
        return privateKey(slot_->token, {tag});
    }

    RSA* rsaOf(PKCS11_KEY* key) { return const_cast<RSA*>(EVP_PKEY_get0_RSA(PKCS11_get_private_key(key))); }
};

TEST_F(RsaTest, SignaturesVerifyWithTheOpensslCommandLine) {
    PKCS11_KEY* key = rsaKey(1024, 1);
    ASSERT_NE(key, nullptr);
    writeFile(path("pub.pem"), publicPem(PKCS11_get_public_key(key)));
    Bytes md(32);
    RAND_bytes(md.data(), 32);
    unsigned char sig[256];
    unsigned int siglen = sizeof sig;
    ASSERT_EQ(PKCS11_sign(NID_sha256, md.data(), 32, sig, &siglen, key), 1);
    EXPECT_EQ(siglen, 128u);
    writeFile(path("md.bin"), str(md.data(), md.size()));
    writeFile(path("sig.bin"), str(sig, siglen));
    EXPECT_TRUE(run("openssl pkeyutl -verify -pubin -inkey " + path("pub.pem") + " -in " + path("md.bin") +
                    " -sigfile " + path("sig.bin") + " -pkeyopt digest:sha256"));

    // OpenSSL's own signing keeps the token method: the token signs.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = sizeof sig;
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, PKCS11_get_private_key(key)), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, sig, &n, md.data(), md.size()), 1);
    EVP_MD_CTX_free(ctx);
    writeFile(path("data.bin"), str(md.data(), md.size()));
    writeFile(path("sig.bin"), str(sig, n));
    EXPECT_TRUE(run("openssl dgst -sha256 -verify " + path("pub.pem") + " -signature " + path("sig.bin") +
                    " " + path("data.bin")));
}

TEST_F(RsaTest, SigningRefusesInputsThatDoNotFitWithoutATokenCall) {
    PKCS11_KEY* key = rsaKey(512, 2);
    ASSERT_NE(key, nullptr);
    Bytes md(64, 0x11);
    unsigned char sig[256];
    unsigned int siglen = sizeof sig;
    soft().enableCallLog();
    EXPECT_EQ(PKCS11_sign(NID_md5_sha1, md.data(), 35, sig, &siglen, key), 0);
    EXPECT_EQ(PKCS11_sign(NID_sha512, md.data(), 64, sig, &siglen, key), 0);  // 83 + 11 > 64
    EXPECT_EQ(PKCS11_sign(NID_undef, md.data(), 20, sig, &siglen, key), 0);
    EXPECT_TRUE(calls("C_Sign").empty());
    EXPECT_EQ(PKCS11_sign(NID_md5_sha1, md.data(), 36, sig, &siglen, key), 1);
    EXPECT_EQ(PKCS11_sign(NID_sha1, md.data(), 20, sig, &siglen, nullptr), 0);
}

// A signature's room is the buffer its caller owns, here sized as the core
// sizes it, by a reading of the modulus made after the key's first use. A
// modulus that reads shorter (a module that misreports its length) leaves less
// room than the key's signature: refused before the token is asked, nothing
// written past the buffer (the sanitizer pass and valgrind watch it), no
// signing operation left open. One that reads longer leaves room to spare: the
// signature has the key's length and verifies. A token that answers a
// signature of another length than the key's has failed.
TEST_F(RsaTest, SignaturesTakeTheRoomOfTheCallersBuffer) {
    PKCS11_KEY* key = rsaKey(1024, 5);
    RSA* rsa = rsaOf(key);  // the key's first use
    ASSERT_NE(rsa, nullptr);
    const Bytes md(32, 0x5C);
    const struct {
        const char* name;
        const char* function;
        std::optional<CK_ATTRIBUTE_TYPE> attribute;
        const char* length;
        size_t room;             // the buffer the modulus read then sizes
        unsigned int signature;  // its length, 0: refused
        CK_RV queued;
        bool signs;  // the token is asked
    } cases[] = {
        {"modulus reads shorter", "C_GetAttributeValue", CKA_MODULUS, "64", 64, 0, CKR_BUFFER_TOO_SMALL,
         false},
        {"modulus reads longer", "C_GetAttributeValue", CKA_MODULUS, "256", 256, 128, CKR_OK, true},
        {"signature shorter than the key's", "C_Sign", std::nullopt, "100", 128, 0, CKR_DEVICE_ERROR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        soft().clearCallLog();
        soft().enableCallLog();
        soft().addLengthFault(c.function, c.length, c.attribute);
        std::vector<unsigned char> sig(static_cast<size_t>(PKCS11_get_key_size(key)));
        EXPECT_EQ(sig.size(), c.room);
        unsigned int siglen = static_cast<unsigned int>(sig.size());
        const int made = PKCS11_sign(NID_sha256, md.data(), 32, sig.data(), &siglen, key);
        soft().clearFaults();
        EXPECT_EQ(calls("C_Sign").size(), c.signs ? 1u : 0u);
        if (c.signature == 0) {
            EXPECT_EQ(made, 0);
            EXPECT_EQ(siglen, c.room);
            EXPECT_QUEUED("PKCS11_rsa_sign", static_cast<int>(c.queued));
        } else {
            ASSERT_EQ(made, 1);
            EXPECT_EQ(siglen, c.signature);
            EXPECT_EQ(RSA_verify(NID_sha256, md.data(), 32, sig.data(), siglen, rsa), 1);
        }
        // The key signs again at once.
        unsigned char again[128];
        siglen = sizeof again;
        EXPECT_EQ(PKCS11_sign(NID_sha256, md.data(), 32, again, &siglen, key), 1);
    }
}

TEST_F(RsaTest, PrivateDecryptionFailureIsAnError) {
    PKCS11_KEY* key = rsaKey(1024, 3);
    RSA* rsa = rsaOf(key);
    ASSERT_NE(rsa, nullptr);
    const unsigned char secret[] = "session key";
    unsigned char enc[128], dec[128];
    int n = RSA_public_encrypt(sizeof secret, secret, enc, rsa, RSA_PKCS1_PADDING);
    ASSERT_EQ(n, 128);
    // OpenSSL's own decryption (as CMS uses it) reaches the token.
    soft().enableCallLog();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(PKCS11_get_private_key(key), nullptr);
    size_t decLen = sizeof dec;
    ASSERT_EQ(EVP_PKEY_decrypt_init(pctx), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(pctx, dec, &decLen, enc, n), 1);
    EXPECT_EQ(Bytes(dec, dec + decLen), Bytes(secret, secret + sizeof secret));
    EXPECT_EQ(calls("C_Decrypt").size(), 1u);

    soft().addFault("C_Decrypt", CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(RSA_private_decrypt(n, enc, dec, rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_QUEUED("PKCS11_rsa_decrypt", static_cast<int>(CKR_ENCRYPTED_DATA_INVALID));
    decLen = sizeof dec;
    EXPECT_LE(EVP_PKEY_decrypt(pctx, dec, &decLen, enc, n), 0);
    EVP_PKEY_CTX_free(pctx);

    // A block longer than the modulus (one of a 2048-bit key) is refused as
    // the token refuses it, before the token is asked; nothing is written past
    // the output buffer of the key's size (valgrind and the sanitizer watch it).
    soft().clearFaults();
    soft().clearCallLog();
    ERR_clear_error();
    const Bytes longer(256, 0x33);
    Bytes out(RSA_size(rsa));
    EXPECT_EQ(RSA_private_decrypt(256, longer.data(), out.data(), rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_QUEUED("PKCS11_rsa_decrypt", static_cast<int>(CKR_ENCRYPTED_DATA_LEN_RANGE));
    EXPECT_TRUE(calls("C_DecryptInit").empty());
}

TEST_F(RsaTest, OnlyPkcs1PaddingIsAcceptedAndKeysNeedTheirRecord) {
    PKCS11_KEY* key = rsaKey(1024, 4);
    RSA* rsa = rsaOf(key);
    unsigned char in[128] = {}, out[128];
    for (bool decrypt : {false, true}) {
        ::testing::internal::CaptureStdout();
        int r = decrypt ? PKCS11_private_decrypt(128, in, out, rsa, RSA_NO_PADDING)
                        : PKCS11_private_encrypt(20, in, out, rsa, RSA_NO_PADDING);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n");
    }
    RSA* plain = RSA_new();
    EXPECT_EQ(PKCS11_private_encrypt(20, in, out, plain, RSA_PKCS1_PADDING), -1);
    EXPECT_EQ(PKCS11_private_decrypt(128, in, out, plain, RSA_PKCS1_PADDING), -1);
    RSA_free(plain);
    EXPECT_FALSE(takeError().present);

    soft().addFault("C_Sign", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_private_encrypt(20, in, out, rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_QUEUED("PKCS11_rsa_sign", static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_EQ(PKCS11_get_rsa_method(), PKCS11_get_rsa_method());
}

}  // namespace
