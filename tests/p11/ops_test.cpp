// Token signing, VKO and digests, checked against the openssl command line.

#include "gost_support.h"

#include <openssl/rand.h>

namespace {

using namespace p11test;
using softtoken::testing::toHex;

class OpsTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        useGostEngine();
        // Each test starts with the GOST engine in use and slot_ set by the support code's
        // pickTokenSlot.
        pickTokenSlot(true);
    }

    PKCS11_KEY* gostKey(const KeyKind& kind, int flags = 0) {
        // The counter is static, so ids stay distinct across calls and tests in one run. The new
        // key is looked up again by that id as a private key.
        static unsigned char n = 0;
        Bytes id = {0x30, ++n};
        EXPECT_EQ(generateGost(slot_->token, kind, id, flags), 0);
        return privateKey(slot_->token, id);
    }

    std::vector<std::string> functions() {
        std::vector<std::string> out;
        // These are the names of the logged module calls, in call order.
        for (auto& c : soft().callLog()) out.push_back(c.function);
        return out;
    }
};

Bytes randomBytes(size_t n) {
    Bytes b(n);
    // Only the length matters here: it has to match the hash type being signed.
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(OpsTest, GostRawSignaturesVerifyWithTheGostEngine) {
    for (const KeyKind* kind : {&kGost2001, &kGost2012_256, &kGost2012_512}) {
        SCOPED_TRACE(kind->name);
        PKCS11_KEY* key = gostKey(*kind);
        ASSERT_NE(key, nullptr);
        writeFile(path("pub.pem"), publicPem(PKCS11_get_public_key(key)));
        Bytes hash = randomBytes(kind->hashLen);
        unsigned char sig[128];
        unsigned long siglen = sizeof sig;
        // The raw signature is twice the hash length, 64 bytes for a 32-byte hash.
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), hash.size(), sig, &siglen, key, kind->hashType), 0);
        EXPECT_EQ(siglen, kind->hashLen * 2);
        writeFile(path("hash.bin"), str(hash.data(), hash.size()));
        writeFile(path("sig.bin"), str(sig, siglen));
        std::string verify = "openssl pkeyutl -verify -engine gost -pubin -inkey " + path("pub.pem") +
                             " -in " + path("hash.bin") + " -sigfile " + path("sig.bin");
        // The engine checks the signature against the public key exported from the token.
        EXPECT_TRUE(run(verify));
        // Flipping one bit must make verification fail, so the passing check above cannot come
        // from a verifier that accepts anything.
        sig[5] ^= 1;
        writeFile(path("sig.bin"), str(sig, siglen));
        EXPECT_FALSE(run(verify));
    }
}

TEST_F(OpsTest, GostSigningRefusalsBeforeTheTokenQueueNothing) {
    PKCS11_KEY* key = gostKey(kGost2001);
    Bytes hash = randomBytes(32);
    unsigned char sig[128];
    unsigned long siglen = sizeof sig;
    soft().enableCallLog();
    // Hash types 16, 3 and 64 are refused by both signing and digest init before any module call.
    // So the call log stays empty and nothing is queued.
    for (unsigned long hashType : {16UL, 3UL, 64UL}) {
        EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig, &siglen, key, hashType), -1);
        EXPECT_EQ(PKCS11_digest_init(slot_->token, hashType, 0), -1);
    }
    EXPECT_TRUE(soft().callLog().empty());
    EXPECT_FALSE(takeError().present);
}

// Type-4 tokens sign keys without confirmation through entries 23 and 24.
TEST_F(OpsTest, ConfirmationPathFollowsTokenTypeAndKeyAttribute) {
    // Here extended means the vendor's EX_ entries are expected in place of C_Sign.
    struct Case {
        const char* type;
        int flags;
        bool extended;
    };
    const Case cases[] = {
        {"4", 0, true},
        {"4", PKCS11_KEYGEN_NEED_CONFIRM, false},
        {"1", 0, false},
        {"1", PKCS11_KEYGEN_NEED_CONFIRM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type + " flags " + std::to_string(c.flags));
        // The token type is set before the key is generated, and each case makes a fresh key.
        soft().setTokenField(id_, "type", c.type);
        PKCS11_KEY* key = gostKey(kGost2012_256, c.flags);
        Bytes hash = randomBytes(32);
        unsigned char sig[64];
        unsigned long siglen = sizeof sig;
        soft().enableCallLog();
        // The log is cleared so only the calls made by this one signing are checked.
        soft().clearCallLog();
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig, &siglen, key, 2), 0);
        auto f = functions();
        // Only a type-4 token with a key made without the confirm flag uses the EX_ pair. Every
        // other case goes through C_Sign.
        EXPECT_EQ(contains(f, "EX_SignInitWithoutConfirmation"), c.extended);
        EXPECT_EQ(contains(f, "EX_SignWithoutConfirmation"), c.extended);
        EXPECT_EQ(contains(f, "C_Sign"), !c.extended);
        // Logging is turned off so the next case's key generation is not recorded.
        soft().enableCallLog(false);
    }
    // A rejected confirmation is the token's failure.
    PKCS11_KEY* key = gostKey(kGost2001, PKCS11_KEYGEN_NEED_CONFIRM);
    // The software token refuses the next confirmation, so signing fails with
    // CKR_FUNCTION_REJECTED.
    soft().queueConfirmations(id_, {false});
    Bytes hash = randomBytes(32);
    unsigned char sig[64];
    unsigned long siglen = sizeof sig;
    EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig, &siglen, key, 1), -1);
    EXPECT_QUEUED("pkey_gost01_cp_sign", static_cast<int>(CKR_FUNCTION_REJECTED));
}

// A token that answers a signature shorter or longer than the key's (within
// the room it was given) signed nothing a verifier accepts: a device error,
// on both signing paths, never a padded or cut signature.
TEST_F(OpsTest, GostSignatureOfAnotherLengthThanTheKeysIsTheModulesFault) {
    const struct {
        const char* type;  // 4: signs through the vendor's entries
        const char* function;
        const char* length;
    } cases[] = {{"1", "C_Sign", "60"}, {"1", "C_Sign", "65"}, {"4", "EX_SignWithoutConfirmation", "32"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " answering " + c.length);
        soft().setTokenField(id_, "type", c.type);
        PKCS11_KEY* key = gostKey(kGost2012_256);
        const Bytes hash = randomBytes(32);
        unsigned char sig[128];
        unsigned long siglen = sizeof sig;
        // The named function answers the given length for its signature.
        soft().addLengthFault(c.function, c.length);
        EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig, &siglen, key, 2), -1);
        soft().clearFaults();
        // On failure siglen keeps the buffer size, so the caller never sees the module's wrong
        // length.
        EXPECT_EQ(siglen, sizeof sig);
        EXPECT_QUEUED("pkey_gost01_cp_sign", static_cast<int>(CKR_DEVICE_ERROR));
        // The key signs again once the module answers right.
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig, &siglen, key, 2), 0);
        // Once the fault is cleared, the same key signs again with a signature of 2 × 32 bytes.
        EXPECT_EQ(siglen, 64u);
    }
}

TEST_F(OpsTest, VkoEqualsTheGostEngineDerivation) {
    struct Case {
        const KeyKind* kind;
        unsigned long alg;
        const char* algorithm;
        const char* paramset;
        size_t pubLen;
    };
    // Each case pairs an algorithm number with the engine's algorithm name. pubLen is two
    // coordinates of 32 or 64 bytes.
    const Case cases[] = {
        {&kGost2001, 1, "gost2001", "A", 64},
        {&kGost2012_256, 2, "gost2012_256", "A", 64},
        {&kGost2012_512, 4, "gost2012_512", "A", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        PKCS11_KEY* key = gostKey(*c.kind);
        ASSERT_NE(key, nullptr);
        writeFile(path("tokenpub.pem"), publicPem(PKCS11_get_public_key(key)));
        ASSERT_TRUE(run(std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm +
                        " -pkeyopt paramset:" + c.paramset + " -out " + path("peer.pem")));
        // The peer's public value as the token takes it: x then y, little-endian.
        std::string peerPem = readFile(path("peer.pem"));
        BIO* bio = BIO_new_mem_buf(peerPem.data(), static_cast<int>(peerPem.size()));
        EVP_PKEY* peer = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(peer, nullptr);
        // EVP_PKEY_get0 takes no reference of its own, so only peer is freed below.
        auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(peer));
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
        Bytes pub(c.pubLen);
        // Each coordinate fills half of pubLen, zero-padded. For the 512-bit case, x takes bytes 0
        // to 63 and y takes bytes 64 to 127.
        BN_bn2lebinpad(x, pub.data(), static_cast<int>(c.pubLen / 2));
        BN_bn2lebinpad(y, pub.data() + c.pubLen / 2, static_cast<int>(c.pubLen / 2));
        BN_free(x);
        BN_free(y);
        EVP_PKEY_free(peer);

        // The same eight bytes go to openssl as hex, so both derivations use one ukm.
        Bytes ukm = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        unsigned char out[64];
        unsigned long outLen = sizeof out;
        soft().enableCallLog();
        soft().clearCallLog();
        ASSERT_EQ(
            PKCS11_VKO_GOST3410(pub.data(), pub.size(), ukm.data(), ukm.size(), out, &outLen, key, c.alg), 0);
        // Only the 512-bit case checks the parameter C_DeriveKey received: there must be one call,
        // a 148-byte parameter, and two 4-byte fields compared as stored bytes.
        if (c.alg == 4) {
            auto derive = calls("C_DeriveKey");
            ASSERT_EQ(derive.size(), 1u);
            const Bytes& param = derive[0].parameter;
            ASSERT_EQ(param.size(), 148u);
            EXPECT_EQ(Bytes(param.begin() + 4, param.begin() + 8), (Bytes{0x80, 0, 0, 0}));
            EXPECT_EQ(Bytes(param.begin() + 136, param.begin() + 140), (Bytes{0x08, 0, 0, 0}));
        }
        soft().enableCallLog(false);
        // Openssl derives from the peer's private key and the token's public key. The VKO result
        // must match the token's byte for byte.
        ASSERT_TRUE(run("openssl pkeyutl -derive -engine gost -inkey " + path("peer.pem") + " -peerkey " +
                        path("tokenpub.pem") + " -pkeyopt ukmhex:" + toHex(ukm) + " -out " +
                        path("vko.bin")));
        std::string expected = readFile(path("vko.bin"));
        EXPECT_EQ(toHex(Bytes(out, out + outLen)), toHex(Bytes(expected.begin(), expected.end())));
        // The derived key object is gone from the session once its value has been read.
        EXPECT_EQ(soft().liveSessionObjects(), 0u);
    }
}

TEST_F(OpsTest, VkoRefusalsAndTheDerivedKeyIsAlwaysDestroyed) {
    PKCS11_KEY* key = gostKey(kGost2001);
    Bytes pub(64, 1), ukm(8, 2);
    unsigned char out[64];
    unsigned long outLen = sizeof out;
    soft().enableCallLog();
    // Four calls are refused before reaching the token: algorithm 3, algorithm 8, a 63-byte peer
    // value and a 9-byte ukm. None reaches C_DeriveKey and nothing is queued.
    EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 64, ukm.data(), 8, out, &outLen, key, 3), -1);
    EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 64, ukm.data(), 8, out, &outLen, key, 8), -1);
    EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 63, ukm.data(), 8, out, &outLen, key, 2), -1);
    EXPECT_EQ(PKCS11_VKO_GOST3410(pub.data(), 64, ukm.data(), 9, out, &outLen, key, 2), -1);
    EXPECT_TRUE(calls("C_DeriveKey").empty());
    EXPECT_FALSE(takeError().present);

    // A point on the curve: the key's own public value.
    unsigned char own[64];
    // The key's own public value is a point on the curve, so derivation itself can succeed and the
    // injected fault lands later.
    ASSERT_EQ(PKCS11_get_GOST_public_key_value(key, own, sizeof own), 1);
    // A device error on C_GetAttributeValue makes reading the derived value fail.
    soft().addFault("C_GetAttributeValue", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(PKCS11_VKO_GOST3410(own, 64, ukm.data(), 8, out, &outLen, key, 1), -1);
    EXPECT_QUEUED("func(56)", static_cast<int>(CKR_DEVICE_ERROR));
    // Even on that failure the derived key is destroyed once, and no session object is left.
    EXPECT_EQ(calls("C_DestroyObject").size(), 1u);
    EXPECT_EQ(soft().liveSessionObjects(), 0u);
}

TEST_F(OpsTest, TokenDigestsEqualTheGostEngine) {
    struct Case {
        unsigned long hashType;
        const char* digest;
    };
    // Each hash type is paired with the openssl engine's digest of the same kind.
    const Case cases[] = {{1, "md_gost94"}, {2, "md_gost12_256"}, {4, "md_gost12_512"}};
    // The data is over 64 bytes and is fed in two parts, 10 bytes and then the rest, so the digest
    // must carry its state across updates.
    std::string data = "012345678901234567890123456789012345678901234567890123456789012 and more";
    writeFile(path("data.bin"), data);
    for (const Case& c : cases) {
        ASSERT_TRUE(run(std::string("openssl dgst -engine gost -") + c.digest + " -binary -out " +
                        path("md.bin") + " " + path("data.bin")));
        std::string expected = readFile(path("md.bin"));
        // Both forms of digest init must give the engine's digest.
        for (int form : {0, 1}) {
            SCOPED_TRACE(std::string(c.digest) + " form " + std::to_string(form));
            ASSERT_EQ(PKCS11_digest_init(slot_->token, c.hashType, form), 0);
            auto* p = reinterpret_cast<unsigned char*>(data.data());
            ASSERT_EQ(PKCS11_digest_update(slot_->token, p, 10), 0);
            ASSERT_EQ(PKCS11_digest_update(slot_->token, p + 10, static_cast<unsigned>(data.size() - 10)), 0);
            unsigned char md[64];
            unsigned long len = sizeof md;
            ASSERT_EQ(PKCS11_digest_final(slot_->token, md, &len), 0);
            EXPECT_EQ(str(md, len), expected);
        }
    }
}

TEST_F(OpsTest, DigestStepsWithoutASessionGiveNoSessionOpen) {
    // The slots are enumerated but no session is opened, so update and final have nothing to work
    // on.
    enumerate();
    PKCS11_TOKEN* token = tokenSlot()->token;
    unsigned char md[64];
    unsigned long len = sizeof md;
    EXPECT_EQ(PKCS11_digest_update(token, md, 1), -1);
    EXPECT_QUEUED("PKCS11_digest_update", PKCS11_NO_SESSION);
    EXPECT_EQ(PKCS11_digest_final(token, md, &len), -1);
    EXPECT_QUEUED("PKCS11_digest_final", PKCS11_NO_SESSION);
    // A null token fails and queues nothing.
    EXPECT_EQ(PKCS11_digest_update(nullptr, md, 1), -1);
    EXPECT_FALSE(takeError().present);
}

// GOST 28147-89 secret keys stay reachable; the software token has no such
// mechanism, so each call reports the token's refusal under its own function.
TEST_F(OpsTest, SecretKeyOperationsReportTheTokenRefusal) {
    char label[] = "wrap";
    unsigned long handle = 0;
    // The token refuses generation, and the refusal is queued under PKCS11_generate_key.
    EXPECT_EQ(PKCS11_generate_gost_symmetric_key(slot_->token, label, 4, &handle), -1);
    EXPECT_QUEUED("PKCS11_generate_key", static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED));

    // count starts at 9 so the test can see it set to 0. The search itself succeeds with no
    // matches.
    unsigned long handles[4], count = 9;
    ASSERT_EQ(PKCS11_find_secret_key_by_label(slot_->token, label, 4, handles, &count, 4), 0);
    EXPECT_EQ(count, 0u);

    unsigned char in[8] = {}, out[8], iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned long outLen = sizeof out;
    // Encryption's refusal is queued under its own function name. For decryption only the function
    // name and a nonzero reason are checked.
    EXPECT_EQ(PKCS11_symmetric_encrypt(slot_->token, 1, in, 8, out, &outLen, iv, 8), -1);
    EXPECT_QUEUED("func(35)", static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(PKCS11_symmetric_decrypt(slot_->token, 1, in, 8, out, &outLen, iv, 8), -1);
    p11test::QueuedError q = takeError();
    EXPECT_EQ(q.function, "PKCS11_symmetric_decrypt");
    EXPECT_NE(q.reason, 0);
}

}  // namespace
