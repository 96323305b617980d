// A module that answers CKR_OK with an output length or count beyond the room
// it was given (the software token's length rules): every kind of output the
// token library reads is refused with a coded error of its own library, and
// nothing of the answer is read. The same tests run under valgrind
// (p11.token_test_valgrind) and the sanitizer pass, which report any read or
// write past a buffer.

#include "gost_support.h"

#include <openssl/x509.h>

#include <kl/openssl_ptr.h>

#include <functional>
#include <optional>

namespace {

using namespace p11test;

// The module's answers: one past the room, far past it, 0xFFFFFFFF, and
// CK_UNAVAILABLE_INFORMATION.
const struct {
    const char* length;  // as the length rule takes it
    bool unavailable;
} kAnswers[] = {{"+1", false}, {"+4096", false}, {"0xFFFFFFFF", false}, {"0xFFFFFFFFFFFFFFFF", true}};

class OverlongOutputTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        useGostEngine();
        pickTokenSlot(true);
        token_ = slot_->token;
    }

    // A self-signed certificate to store on the token.
    static Openssl::Ptr<X509> certificate() {
        Openssl::Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
        Openssl::Ptr<X509> x(X509_new());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("overlong"), -1, -1, 0);
        X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
        X509_set_pubkey(x.get(), key.get());
        X509_sign(x.get(), key.get(), EVP_sha256());
        return x;
    }

    // The key and certificate caches as read from the token, no OpenSSL key built yet.
    void reloadCaches() {
        pkcs11_destroy_token_caches(token_);
        PKCS11_KEY* keys = nullptr;
        PKCS11_CERT* certs = nullptr;
        unsigned int n = 0;
        ASSERT_EQ(PKCS11_enumerate_keys(token_, &keys, &n), 0);
        ASSERT_EQ(PKCS11_enumerate_certs(token_, &certs, &n), 0);
    }

    PKCS11_TOKEN* token_ = nullptr;
};

TEST_F(OverlongOutputTest, EveryKindOfOutputIsACodedError) {
    const Bytes gostId = {0x41}, rsaId = {0x42};
    ASSERT_EQ(generateGost(token_, kGost2012_256, gostId, 0), 0);
    ASSERT_EQ(generateRsa(token_, 1024, rsaId), 0);
    unsigned char certId[] = {0x43};
    ASSERT_EQ(PKCS11_store_certificate(token_, certificate().get(), nullptr, certId, 1, 0, nullptr), 0);
    soft().setJournal(id_, Bytes(8, 0x5A));

    // The RSA key of a key record lives as long as the cache that holds it.
    const auto rsaOf = [&](PKCS11_KEY* key) {
        EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
        return pkey != nullptr ? const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey)) : nullptr;
    };
    const unsigned char secret[] = "content key";
    unsigned char encrypted[128];
    ASSERT_EQ(RSA_public_encrypt(sizeof secret, secret, encrypted, rsaOf(privateKey(token_, rsaId)),
                                 RSA_PKCS1_PADDING),
              128);
    unsigned char peer[64];  // a point on the curve: the key's own public value
    ASSERT_EQ(PKCS11_get_GOST_public_key_value(privateKey(token_, gostId), peer, sizeof peer), 1);
    const Bytes hash(32, 0x11), ukm(8, 0x22);
    unsigned char buffer[256];
    unsigned long length = 0;

    const auto gostKey = [&] { return privateKey(token_, gostId); };
    const auto rsaKey = [&] { return privateKey(token_, rsaId); };
    const auto signGost = [&] {
        length = 64;
        return PKCS11_sign_GOST3410(hash.data(), hash.size(), buffer, &length, gostKey(),
                                    PKCS11_HASH_GOST3411_12_256) == -1 &&
               length == 64;
    };
    // On a token of type 4 a key without confirmation signs through the vendor's entries.
    const auto signGostOnTypeFour = [&] {
        soft().setTokenField(id_, "type", "4");
        const bool refused = signGost();
        soft().setTokenField(id_, "type", "1");
        return refused;
    };
    const auto keysRead = [&] {
        pkcs11_destroy_token_caches(token_);
        PKCS11_KEY* keys = nullptr;
        unsigned int n = 0;
        return PKCS11_enumerate_keys(token_, &keys, &n) == -1;
    };
    // An unreadable certificate is left out of the cache; a failed search fails the listing.
    const auto certificatesRead = [&] {
        pkcs11_destroy_token_caches(token_);
        PKCS11_CERT* certs = nullptr;
        unsigned int n = 0;
        return PKCS11_enumerate_certs(token_, &certs, &n) == -1 || n == 0;
    };
    const auto noOpensslKey = [&](PKCS11_KEY* key) { return PKCS11_get_private_key(key) == nullptr; };

    // Each output of the module the token library reads, with the function it
    // reaches it through and the function text its error carries; true when
    // the library refused the answer (and left the caller's length as it was).
    const struct {
        const char* what;
        const char* function;
        std::optional<CK_ATTRIBUTE_TYPE> attribute;
        const char* reportedAs;
        std::function<bool()> refused;
    } kinds[] = {
        {"slot list", "C_GetSlotList", std::nullopt, "PKCS11_enum_slots",
         [&] {
             PKCS11_SLOT* slots = nullptr;
             unsigned int n = 0;
             return PKCS11_enumerate_slots(ctx_, &slots, &n) == -1;
         }},
        {"mechanism list", "C_GetMechanismList", std::nullopt, "func(55)",
         [&] {
             PKCS11_token_supported_mechanisms_st m = {};
             return PKCS11_get_token_supported_mechanisms(slot_, &m) == -1;
         }},
        {"key search", "C_FindObjects", std::nullopt, "PKCS11_enum_keys", keysRead},
        {"certificate search", "C_FindObjects", std::nullopt, "PKCS11_enum_certs", certificatesRead},
        {"secret key search", "C_FindObjects", std::nullopt, "func(35)",
         [&] {
             char label[] = "none";
             unsigned long handles[4], count = 9;
             return PKCS11_find_secret_key_by_label(token_, label, 4, handles, &count, 4) == -1 && count == 9;
         }},
        {"key id", "C_GetAttributeValue", CKA_ID, "func(26)", keysRead},
        {"certificate id", "C_GetAttributeValue", CKA_ID, "func(26)", certificatesRead},
        {"certificate value", "C_GetAttributeValue", CKA_VALUE, "func(26)", certificatesRead},
        {"GOST key's id", "C_GetAttributeValue", CKA_ID, "func(26)", [&] { return noOpensslKey(gostKey()); }},
        {"GOST public value", "C_GetAttributeValue", CKA_VALUE, "func(26)",
         [&] { return noOpensslKey(gostKey()); }},
        {"GOST parameter set", "C_GetAttributeValue", CKA_GOSTR3410_PARAMS, "func(26)",
         [&] { return noOpensslKey(gostKey()); }},
        {"RSA modulus", "C_GetAttributeValue", CKA_MODULUS, "func(26)",
         [&] { return noOpensslKey(rsaKey()); }},
        {"key attribute", "C_GetAttributeValue", CKA_LABEL, "func(26)",
         [&] {
             length = 16;
             return PKCS11_get_key_attr_value(gostKey(), CKA_LABEL, buffer, &length) == -1 && length == 16;
         }},
        {"GOST signature", "C_Sign", std::nullopt, "pkey_gost01_cp_sign", signGost},
        {"vendor's GOST signature", "EX_SignWithoutConfirmation", std::nullopt, "pkey_gost01_cp_sign",
         signGostOnTypeFour},
        {"confirmation flag", "C_GetAttributeValue", CKA_KL_NEED_CONFIRM, "pkey_gost01_cp_sign",
         signGostOnTypeFour},
        {"RSA signature", "C_Sign", std::nullopt, "PKCS11_rsa_sign",
         [&] {
             unsigned int n = sizeof buffer;
             return PKCS11_sign(NID_sha256, hash.data(), 32, buffer, &n, rsaKey()) == 0 && n == sizeof buffer;
         }},
        {"RSA decryption", "C_Decrypt", std::nullopt, "PKCS11_rsa_decrypt",
         [&] {
             return RSA_private_decrypt(128, encrypted, buffer, rsaOf(rsaKey()), RSA_PKCS1_PADDING) == -1;
         }},
        {"VKO key value", "C_GetAttributeValue", CKA_VALUE, "func(56)",
         [&] {
             length = 32;
             return PKCS11_VKO_GOST3410(peer, sizeof peer, ukm.data(), ukm.size(), buffer, &length, gostKey(),
                                        PKCS11_KEY_GOST3410_2012_256) == -1 &&
                    length == 32;
         }},
        {"token digest", "C_DigestFinal", std::nullopt, "PKCS11_digest_final",
         [&] {
             length = 32;
             unsigned char data[] = "data";
             return PKCS11_digest_init(token_, PKCS11_HASH_GOST3411_12_256, 0) == 0 &&
                    PKCS11_digest_update(token_, data, 4) == 0 &&
                    PKCS11_digest_final(token_, buffer, &length) == -1 && length == 32;
         }},
        {"journal", "EX_Journal", std::nullopt, "PKCS11_get_journal",
         [&] {
             length = 16;
             return PKCS11_get_journal(slot_, buffer, &length) == -1 && length == 16;
         }},
    };
    for (const auto& kind : kinds) {
        for (const auto& answer : kAnswers) {
            SCOPED_TRACE(std::string(kind.what) + ", length " + answer.length);
            reloadCaches();
            ERR_clear_error();
            soft().addLengthFault(kind.function, answer.length, kind.attribute);
            EXPECT_TRUE(kind.refused());
            soft().clearFaults();
            // A value the module cannot give reads as an attribute it does not have.
            const bool value = std::string(kind.function) == "C_GetAttributeValue";
            EXPECT_QUEUED(kind.reportedAs,
                          static_cast<int>(value && answer.unavailable ? CKR_ATTRIBUTE_TYPE_INVALID
                                                                       : CKR_DEVICE_ERROR));
        }
    }
}

}  // namespace
