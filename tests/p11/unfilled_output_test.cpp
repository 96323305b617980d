// A module that answers CKR_OK without writing what it was handed for output
// (the software token's fault rule with the result 0): the token library
// reads only what it initialised itself, so its results are defined. The
// same tests run under valgrind (p11.token_test_valgrind), which reports a
// branch on memory the module left unwritten.

#include "gost_support.h"

#include <functional>

namespace {

using namespace p11test;

class UnfilledOutputTest : public P11Test {};

TEST_F(UnfilledOutputTest, RecordsTheModuleLeavesUnwrittenAreBlank) {
    soft().addFault("C_GetSlotInfo", CKR_OK);
    enumerate();
    ASSERT_GE(nslots_, 1u);
    EXPECT_STREQ(slots_[0].description, "");
    EXPECT_STREQ(slots_[0].manufacturer, "");
    EXPECT_EQ(slots_[0].removable, 0);
    EXPECT_EQ(slots_[0].token, nullptr);  // no CKF_TOKEN_PRESENT
    soft().clearFaults();

    soft().addFault("C_GetTokenInfo", CKR_OK);
    enumerate();
    pickTokenSlot(true);
    EXPECT_STREQ(slot_->token->label, "");
    EXPECT_STREQ(slot_->token->serialnr, "");
    EXPECT_EQ(slot_->token->initialized, 0);
    EXPECT_EQ(slot_->token->userPinLocked, 0);
    PKCS11_token_info_st info = {};
    EXPECT_EQ(PKCS11_get_token_info(slot_, &info), 0);
    EXPECT_EQ(info.hw_major, 0u);
    soft().clearFaults();

    // No session state: the login is taken for lost.
    soft().addFault("C_GetSessionInfo", CKR_OK);
    EXPECT_EQ(PKCS11_check_session(slot_), -1);
    EXPECT_EQ(PRIVSLOT(slot_)->loggedIn, 0);
    soft().clearFaults();

    // No flags: every mechanism counts, none in hardware and no RSA size. (The
    // slots are listed again: the blank serial number listed above names no
    // token the slot holds now.)
    enumerate();
    pickTokenSlot(false);
    soft().setMechanisms(id_, {{CKM_GOSTR3410, 0, 0, CKF_HW | CKF_SIGN},
                               {CKM_GOSTR3411, 0, 0, CKF_HW},
                               {CKM_RSA_PKCS, 512, 2048, CKF_HW | CKF_SIGN}});
    soft().addFault("C_GetMechanismInfo", CKR_OK);
    PKCS11_token_supported_mechanisms_st m = {};
    ASSERT_EQ(PKCS11_get_token_supported_mechanisms(slot_, &m), 0);
    EXPECT_EQ(m.key_algs, PKCS11_KEY_GOST3410_2001 | PKCS11_KEY_RSA);
    EXPECT_EQ(m.hashes, PKCS11_HASH_GOST3411_94);
    EXPECT_EQ(m.key_algs_hw | m.hashes_hw | m.ciphers_hw, 0u);
}

class UnfilledModuleInformationTest : public softtoken::testing::SoftTokenTest {};

TEST_F(UnfilledModuleInformationTest, IsBlank) {
    soft().addFault("C_GetInfo", CKR_OK);
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    ASSERT_EQ(PKCS11_CTX_load(ctx, modulePath().c_str()), 0);
    EXPECT_STREQ(ctx->manufacturer, "");
    EXPECT_STREQ(ctx->description, "");
    EXPECT_EQ(PKCS11_CTX_unload(ctx), 0);
    PKCS11_CTX_free(ctx);
}

TEST_F(UnfilledOutputTest, BuffersTheModuleLeavesUnwrittenReadAsZeros) {
    useGostEngine();
    pickTokenSlot(true);
    const Bytes gostId = {0x41}, rsaId = {0x42};
    ASSERT_EQ(generateGost(slot_->token, kGost2012_256, gostId, 0), 0);
    ASSERT_EQ(generateRsa(slot_->token, 1024, rsaId), 0);
    PKCS11_KEY* gost = privateKey(slot_->token, gostId);
    PKCS11_KEY* rsaKey = privateKey(slot_->token, rsaId);
    ASSERT_NE(gost, nullptr);
    ASSERT_NE(rsaKey, nullptr);
    RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(PKCS11_get_private_key(rsaKey)));
    ASSERT_NE(rsa, nullptr);
    unsigned char peer[64];  // a point on the curve: the key's own public value
    ASSERT_EQ(PKCS11_get_GOST_public_key_value(gost, peer, sizeof peer), 1);
    const Bytes input(128, 0x11), ukm(8, 0x22);

    // Each call fills a buffer of 128 bytes that held 0xA5 and sets the
    // length of what it wrote; true when it succeeded.
    const struct {
        const char* function;
        std::function<bool(unsigned char* buffer, unsigned long* length)> call;
    } cases[] = {
        {"C_GetAttributeValue",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 16;
             return PKCS11_get_key_attr_value(gost, CKA_LABEL, buffer, length) == 0;
         }},
        {"C_GetAttributeValue",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 64;
             return PKCS11_VKO_GOST3410(peer, sizeof peer, ukm.data(), ukm.size(), buffer, length, gost,
                                        PKCS11_KEY_GOST3410_2012_256) == 0;
         }},
        {"C_GenerateRandom",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 16;
             return PKCS11_generate_random(slot_, buffer, 16) == 0;
         }},
        {"EX_Journal",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 16;
             return PKCS11_get_journal(slot_, buffer, length) == 0;
         }},
        {"C_DigestFinal",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 32;
             unsigned char data[] = "data";
             return PKCS11_digest_init(slot_->token, PKCS11_HASH_GOST3411_12_256, 0) == 0 &&
                    PKCS11_digest_update(slot_->token, data, 4) == 0 &&
                    PKCS11_digest_final(slot_->token, buffer, length) == 0;
         }},
        {"C_Sign",
         [&](unsigned char* buffer, unsigned long* length) {
             *length = 64;
             return PKCS11_sign_GOST3410(input.data(), 32, buffer, length, gost,
                                         PKCS11_HASH_GOST3411_12_256) == 0;
         }},
        {"C_Decrypt",
         [&](unsigned char* buffer, unsigned long* length) {
             const int made = RSA_private_decrypt(128, input.data(), buffer, rsa, RSA_PKCS1_PADDING);
             *length = made > 0 ? static_cast<unsigned long>(made) : 0;
             return made > 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        soft().addFault(c.function, CKR_OK);
        unsigned char buffer[128];
        std::memset(buffer, 0xA5, sizeof buffer);
        unsigned long length = 0;
        EXPECT_TRUE(c.call(buffer, &length));
        ASSERT_LE(length, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(length, 0));
        soft().clearFaults();
    }

    // A modulus left unwritten is no number.
    soft().addFault("C_GetAttributeValue", CKR_OK);
    EXPECT_EQ(PKCS11_get_key_size(rsaKey), 0);
}

}  // namespace
