// Key objects: generation templates, the key cache, GOST and RSA keys read
// into OpenSSL keys, lookups and deletion.

#include "gost_support.h"

#include <cstring>
#include <map>
#include <set>

namespace {

using namespace p11test;
using softtoken::testing::ObjectDump;

class KeyTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        useGostEngine();
        pickTokenSlot(true);
    }

    // The public record of the cache with this id.
    PKCS11_KEY* publicKey(const Bytes& id) {
        PKCS11_token_private* t = PRIVTOKEN(slot_->token);
        for (int i = t->nprkeys; i < t->nkeys; ++i)
            if (Bytes(t->keys[i].id, t->keys[i].id + t->keys[i].id_len) == id) return &t->keys[i];
        return nullptr;
    }
};

const Bytes kOne = {1};
const Bytes kZero = {0};

TEST_F(KeyTest, GenerationWritesTheTemplateAttributes) {
    struct Case {
        const KeyKind* kind;  // NULL: RSA
        int flags;
        bool derive;
    };
    const Case cases[] = {
        {&kGost2001, 0, true},
        {&kGost2012_256, PKCS11_KEYGEN_NEED_PIN, true},
        {&kGost2012_512, PKCS11_KEYGEN_NEED_CONFIRM, false},
        {&kGost2001, PKCS11_KEYGEN_JOURNAL, false},
        {nullptr, PKCS11_KEYGEN_NEED_CONFIRM | PKCS11_KEYGEN_JOURNAL, false},
    };
    unsigned char n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind != nullptr ? c.kind->name : "RSA");
        Bytes id = {0x10, ++n};
        ASSERT_EQ(c.kind != nullptr ? generateGost(slot_->token, *c.kind, id, c.flags)
                                    : generateRsa(slot_->token, 1024, id, c.flags),
                  0);
        PKCS11_KEY* priv = privateKey(slot_->token, id);
        PKCS11_KEY* pub = publicKey(id);
        ASSERT_NE(priv, nullptr);
        ASSERT_NE(pub, nullptr);
        auto pa = dump(PRIVKEY(priv)->object), pu = dump(PRIVKEY(pub)->object);
        EXPECT_EQ(pa[CKA_KL_NEED_PIN], (c.flags & PKCS11_KEYGEN_NEED_PIN) ? kOne : kZero);
        EXPECT_EQ(pa[CKA_KL_NEED_CONFIRM], (c.flags & PKCS11_KEYGEN_NEED_CONFIRM) ? kOne : kZero);
        for (auto* a : {&pa, &pu}) {
            EXPECT_EQ((*a)[CKA_KL_JOURNAL], (c.flags & PKCS11_KEYGEN_JOURNAL) ? kOne : kZero);
            EXPECT_EQ((*a)[CKA_ID], id);
            EXPECT_EQ((*a)[CKA_TOKEN], kOne);
        }
        EXPECT_EQ(pa[CKA_PRIVATE], kOne);
        EXPECT_EQ(pu[CKA_PRIVATE], kZero);
        EXPECT_EQ(pu.count(CKA_KL_NEED_CONFIRM), 0u);
        if (c.kind != nullptr) {
            EXPECT_EQ(pa[CKA_DERIVE], c.derive ? kOne : kZero);
            EXPECT_EQ(pu[CKA_GOSTR3410_PARAMS], c.kind->params);
            EXPECT_EQ(str(pa[CKA_LABEL].data(), pa[CKA_LABEL].size()), "Kalvern key");
            EXPECT_EQ(str(pa[CKA_SUBJECT].data(), pa[CKA_SUBJECT].size()), "marker");
            EXPECT_STREQ(priv->label, "Kalvern key");
            EXPECT_STREQ(priv->subject, "marker");
            if (!c.kind->hashParams.empty()) {
                EXPECT_EQ(pu[CKA_GOSTR3411_PARAMS], c.kind->hashParams);
            }
        } else {
            EXPECT_EQ(pu[CKA_ENCRYPT], kOne);
            EXPECT_EQ(pa[CKA_DECRYPT], kOne);
            EXPECT_EQ(PKCS11_get_key_size(priv), 128);
        }
    }
    EXPECT_FALSE(takeError().present);
}

// Empty texts are written as empty values and leave the error queue clean.
TEST_F(KeyTest, EmptyLabelAndMarkerAreWrittenEmpty) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {3}, 0, "", ""), 0);
    EXPECT_FALSE(takeError().present);
    PKCS11_KEY* priv = privateKey(slot_->token, {3});
    ASSERT_NE(priv, nullptr);
    auto pa = dump(PRIVKEY(priv)->object);
    ASSERT_EQ(pa.count(CKA_LABEL), 1u);
    EXPECT_TRUE(pa[CKA_LABEL].empty());
    ASSERT_EQ(pa.count(CKA_SUBJECT), 1u);
    EXPECT_TRUE(pa[CKA_SUBJECT].empty());
}

// Texts of up to 255 bytes are kept whole; longer ones are left out.
TEST_F(KeyTest, LongestLabelIsKeptAndALongerOneLeftOut) {
    for (size_t len : {255u, 256u}) {
        SCOPED_TRACE(len);
        std::string label(len, 'L');
        Bytes id = {0x40, static_cast<unsigned char>(len & 0xFF)};
        ASSERT_EQ(generateGost(slot_->token, kGost2001, id, 0, label.c_str()), 0);
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // read back from the token
        PKCS11_KEY* priv = privateKey(slot_->token, id);
        ASSERT_NE(priv, nullptr);
        if (len == 255) {
            ASSERT_NE(priv->label, nullptr);
            EXPECT_EQ(std::string(priv->label), label);
        } else {
            EXPECT_EQ(priv->label, nullptr);
        }
        EXPECT_STREQ(priv->subject, "marker");
    }
    EXPECT_FALSE(takeError().present);
}

TEST_F(KeyTest, GenerationRefusesForeignTokensAndUnknownKeyTypesQuietly) {
    KeyKind ec = kGost2001;
    ec.keyType = CKK_EC;
    EXPECT_EQ(generateGost(slot_->token, ec, {1}, 0), -1);
    soft().setTokenField(id_, "manufacturer", "Other Co.");
    enumerate();
    slot_ = tokenSlot();
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    EXPECT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), -1);
    EXPECT_EQ(generateRsa(slot_->token, 1024, {2}), -1);
    EXPECT_FALSE(takeError().present);
}

TEST_F(KeyTest, PrivateKeysAreListedOnlyWhileLoggedInAndInReverseDiscovery) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    ASSERT_EQ(generateGost(slot_->token, kGost2012_256, {2}, 0), 0);
    ASSERT_EQ(PKCS11_logout(slot_), 0);
    PKCS11_KEY* keys = nullptr;
    unsigned n = 9;
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, 2);  // the public keys stay for pairing

    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, -1);  // login dropped the cache
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(PRIVTOKEN(slot_->token)->nkeys, 4);
    EXPECT_EQ(keys[0].id[0], 2);  // found second, listed first
    EXPECT_EQ(keys[1].id[0], 1);
    EXPECT_EQ(keys[2].id[0], 1);  // public keys in order of discovery
    EXPECT_EQ(keys[3].id[0], 2);
    EXPECT_TRUE(keys[0].isPrivate && !keys[2].isPrivate);
}

TEST_F(KeyTest, OtherObjectsAreSkippedAndAnUnknownHashParameterFailsTheListing) {
    using softtoken::testing::boolAttr;
    using softtoken::testing::bytesAttr;
    using softtoken::testing::ulongAttr;
    soft().addObject(id_, {ulongAttr(CKA_CLASS, CKO_DATA), boolAttr(CKA_TOKEN, true)});
    soft().addObject(id_, {ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY), ulongAttr(CKA_KEY_TYPE, CKK_EC),
                           boolAttr(CKA_TOKEN, true), bytesAttr(CKA_ID, {9})});
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the cache
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, 2);

    // GOST R 34.11-94 test parameters are not a hash the system knows.
    soft().addObject(
        id_, {ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
              boolAttr(CKA_TOKEN, true),
              bytesAttr(CKA_GOSTR3411_PARAMS, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x00})});
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    EXPECT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), -1);
    EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, -1);
}

// A key attribute the device failed to read fails the listing, so that no key
// is cached without what it has, and the next listing reads the token again.
// One the object does not give (absent, secret) leaves its field empty.
TEST_F(KeyTest, AttributeReadsTheDeviceFailedFailTheListing) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0, "label", "marker"), 0);
    const auto list = [&](PKCS11_KEY** keys, unsigned* n) {
        EXPECT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the cache
        return PKCS11_enumerate_keys(slot_->token, keys, n);
    };
    for (const CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_SUBJECT, CKA_ID}) {
        SCOPED_TRACE(type);
        PKCS11_KEY* keys = nullptr;
        unsigned n = 0;
        failAttributeReadOnce(type, "0x30");  // CKR_DEVICE_ERROR
        EXPECT_EQ(list(&keys, &n), -1);
        EXPECT_QUEUED("func(26)", static_cast<int>(CKR_DEVICE_ERROR));
        EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, -1);
        ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(keys[0].label, "label");
        EXPECT_STREQ(keys[0].subject, "marker");
        EXPECT_EQ(Bytes(keys[0].id, keys[0].id + keys[0].id_len), Bytes{1});

        failAttributeReadOnce(type, "0x11");  // CKR_ATTRIBUTE_SENSITIVE
        ASSERT_EQ(list(&keys, &n), 0);
        EXPECT_FALSE(takeError().present);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(keys[0].label == nullptr, type == CKA_LABEL);
        EXPECT_EQ(keys[0].subject == nullptr, type == CKA_SUBJECT);
        EXPECT_EQ(keys[0].id_len == 0, type == CKA_ID);
    }
}

// A key the token no longer holds when its attributes are read (another
// program deleted it after the search found it) is left out of the listing,
// whichever read meets it, and nothing is queued.
TEST_F(KeyTest, AKeyGoneBeforeItsAttributesAreReadIsLeftOut) {
    ASSERT_EQ(generateGost(slot_->token, kGost2012_256, {1}, 0, "label", "marker"), 0);
    ASSERT_EQ(generateGost(slot_->token, kGost2012_256, {2}, 0, "label", "marker"), 0);
    for (const CK_ATTRIBUTE_TYPE type :
         {CKA_KEY_TYPE, CKA_GOSTR3411_PARAMS, CKA_LABEL, CKA_SUBJECT, CKA_ID}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the cache
        failAttributeReadOnce(type, "0x82");             // CKR_OBJECT_HANDLE_INVALID
        PKCS11_KEY* keys = nullptr;
        unsigned n = 0;
        ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
        EXPECT_FALSE(takeError().present);
        // The private keys are searched first: the first one found is left out.
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, 3);
        EXPECT_STREQ(keys[0].label, "label");
        EXPECT_STREQ(keys[0].subject, "marker");
    }
}

// The token's word on a key is final: a key of the pair that another program
// deleted counts as deleted, and the rest of the pair is deleted.
TEST_F(KeyTest, KeysAnotherProgramDeletedCountAsDeleted) {
    enum Gone { PUBLIC, PRIVATE, BOTH };
    for (const Gone gone : {PUBLIC, PRIVATE, BOTH}) {
        SCOPED_TRACE(gone);
        const Bytes id = {9, static_cast<unsigned char>(gone)};
        ASSERT_EQ(generateGost(slot_->token, kGost2001, id, 0), 0);
        PKCS11_KEY* key = privateKey(slot_->token, id);
        ASSERT_NE(key, nullptr);
        if (gone != PRIVATE) destroyElsewhere(PRIVKEY(publicKey(id))->object);
        if (gone != PUBLIC) destroyElsewhere(PRIVKEY(key)->object);
        EXPECT_EQ(PKCS11_delete_key(key), 0);
        EXPECT_FALSE(takeError().present);
        for (const ObjectDump& object : soft().objects(id_)) EXPECT_NE(object.attributes.at(CKA_ID), id);
        EXPECT_EQ(PKCS11_find_key_by_id(slot_->token, const_cast<unsigned char*>(id.data()), 2), nullptr);
        EXPECT_QUEUED("PKCS11_find_key_by_id", PKCS11_KEY_NOT_FOUND);
        EXPECT_EQ(publicKey(id), nullptr);
    }
}

// A session whose login the token ended sees no private key, so the token's
// answer that it holds no such key proves nothing by itself. A deletion that
// loses the login at any of its calls (the lookup's listing included) reports
// the lost login and never a key deleted that the token still holds; logged
// in again, the same deletion deletes what is left of the pair. A key the
// token only says it does not hold, while a search still finds it, is not
// deleted either.
TEST_F(KeyTest, ADeletionCountsAKeyDeletedOnlyWhenTheTokenProvesItGone) {
    const auto deletePair = [&](Bytes id) {
        PKCS11_KEY* key = PKCS11_find_key_by_id(slot_->token, id.data(), static_cast<int>(id.size()));
        return key != nullptr ? PKCS11_delete_key(key) : -1;
    };
    const auto keysOnToken = [&](const Bytes& id) {
        std::set<CK_ULONG> classes;
        for (const ObjectDump& object : soft().objects(id_))
            if (object.attributes.at(CKA_ID) == id) {
                CK_ULONG cls = 0;
                std::memcpy(&cls, object.attributes.at(CKA_CLASS).data(), sizeof cls);
                classes.insert(cls);
            }
        return classes;
    };
    const std::set<CK_ULONG> privateOnly = {CKO_PRIVATE_KEY};
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {0x30}, 0), 0);
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // the deletion lists the token's keys
    const auto steps = callsOf([&] { ASSERT_EQ(deletePair({0x30}), 0); });
    ASSERT_GE(steps.size(), 5u);

    unsigned char n = 0;
    for (const auto& [function, skip] : steps) {
        SCOPED_TRACE(function + " skip=" + std::to_string(skip));
        const Bytes id = {0x31, ++n};
        ASSERT_EQ(generateGost(slot_->token, kGost2001, id, 0), 0);
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        soft().addLogoutFault(function, 1, skip);
        if (deletePair(id) == 0) {
            EXPECT_TRUE(keysOnToken(id).empty());
        } else {
            EXPECT_EQ(takeError().reason, PKCS11_LOGIN_LOST);
            EXPECT_EQ(keysOnToken(id).count(CKO_PRIVATE_KEY), 1u);
        }
        soft().clearFaults();
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        EXPECT_EQ(deletePair(id), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_TRUE(keysOnToken(id).empty());
    }

    // The token answers that it holds no private key that a search finds.
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {0x32}, 0), 0);
    soft().addFault("C_DestroyObject", CKR_OBJECT_HANDLE_INVALID, std::nullopt, std::nullopt, 1, 1);
    EXPECT_EQ(deletePair({0x32}), -1);
    EXPECT_QUEUED("PKCS11_delete_key", static_cast<int>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(keysOnToken({0x32}), privateOnly);
    EXPECT_EQ(deletePair({0x32}), 0);
    EXPECT_TRUE(keysOnToken({0x32}).empty());
}

// A session whose login the token ended sees no private key: a listing that
// loses the login at any of its calls fails as a lost login instead of
// answering without the private keys, and the next one, logged in again,
// lists them all.
TEST_F(KeyTest, AListingThatLosesTheLoginFails) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {0x40}, 0), 0);
    ASSERT_EQ(generateGost(slot_->token, kGost2012_256, {0x41}, 0), 0);
    const auto list = [&] {
        PKCS11_KEY* keys = nullptr;
        unsigned n = 0;
        return PKCS11_enumerate_keys(slot_->token, &keys, &n) == 0 ? static_cast<int>(n) : -1;
    };
    expectEachLostLoginFailsTheListing(list, 2, "PKCS11_enum_keys");
}

// A change the token made whose answer was lost on the way back (an acting
// fault) fails, and the next lookup reads what the token holds, not the cache.
TEST_F(KeyTest, AChangeWhoseAnswerWasLostIsReadFromTheToken) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    ASSERT_NE(privateKey(slot_->token, {1}), nullptr);
    const auto actedOnce = [&](const char* function, const char* skip) {
        soft().control({"fault", "add", function, "0x30", "acted", skip, "times=1"});
    };

    actedOnce("C_GenerateKeyPair", "skip=0");
    EXPECT_EQ(generateGost(slot_->token, kGost2001, {2}, 0), -1);
    EXPECT_QUEUED("PKCS11_generate_key", static_cast<int>(CKR_DEVICE_ERROR));
    ASSERT_NE(privateKey(slot_->token, {2}), nullptr);
    EXPECT_NE(publicKey({2}), nullptr);

    char label[] = "renamed";
    actedOnce("C_SetAttributeValue", "skip=0");
    EXPECT_EQ(PKCS11_set_key_attr_value(privateKey(slot_->token, {1}), CKA_LABEL, label, sizeof label), -1);
    EXPECT_QUEUED("func(24)", static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_STREQ(privateKey(slot_->token, {1})->label, "renamed");

    // The public key goes first: the retry deletes the private key left.
    actedOnce("C_DestroyObject", "skip=0");
    EXPECT_EQ(PKCS11_delete_key(privateKey(slot_->token, {1})), -1);
    EXPECT_QUEUED("PKCS11_delete_key", static_cast<int>(CKR_DEVICE_ERROR));
    ASSERT_NE(privateKey(slot_->token, {1}), nullptr);
    EXPECT_EQ(publicKey({1}), nullptr);
    EXPECT_EQ(PKCS11_delete_key(privateKey(slot_->token, {1})), 0);
    // The whole pair gone: no key of that id is left to delete.
    actedOnce("C_DestroyObject", "skip=1");
    EXPECT_EQ(PKCS11_delete_key(privateKey(slot_->token, {2})), -1);
    EXPECT_QUEUED("PKCS11_delete_key", static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_EQ(privateKey(slot_->token, {2}), nullptr);
    EXPECT_QUEUED("PKCS11_find_key_by_id", PKCS11_KEY_NOT_FOUND);
    EXPECT_TRUE(soft().objects(id_).empty());
}

// A search whose end the device failed stays open on the session: the next
// search ends it and starts again, for keys and certificates alike.
TEST_F(KeyTest, ASearchLeftOpenDoesNotStopTheNextOne) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    PKCS11_CERT* certs = nullptr;
    unsigned certCount = 9;
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    soft().addFault("C_FindObjectsFinal", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &certCount), 0);
    EXPECT_EQ(certCount, 0u);
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    EXPECT_EQ(n, 1u);
    soft().addFault("C_FindObjectsFinal", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &certCount), 0);
    EXPECT_FALSE(takeError().present);
}

// The public key read from the token equals gost's reading of the same key
// exported by the token.
TEST_F(KeyTest, GostKeysReadForEveryParameterSetMatchTheGostEngine) {
    struct Case {
        KeyKind kind;
        Bytes params;
    };
    const Case cases[] = {
        {kGost2001, paramSet(0x23, 1)},     {kGost2001, paramSet(0x23, 2)},
        {kGost2001, paramSet(0x23, 3)},     {kGost2012_256, paramSet(0x24, 0)},
        {kGost2012_256, paramSet(0x24, 1)}, {kGost2012_512, paramSet512(1)},
        {kGost2012_512, paramSet512(2)},
    };
    unsigned char n = 0;
    for (const Case& c : cases) {
        KeyKind kind = c.kind;
        kind.params = c.params;
        SCOPED_TRACE(std::string(kind.name) + " " + softtoken::testing::toHex(c.params));
        Bytes id = {0x20, ++n};
        ASSERT_EQ(generateGost(slot_->token, kind, id, 0), 0);
        PKCS11_KEY* key = privateKey(slot_->token, id);
        ASSERT_NE(key, nullptr);
        EVP_PKEY* pkey = PKCS11_get_private_key(key);
        ASSERT_NE(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_base_id(pkey), kind.evpType);
        EXPECT_EQ(PKCS11_get_public_key(key), pkey);
        auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
        ASSERT_NE(ec, nullptr);
        auto* kd = static_cast<kl_ge_key_data*>(EC_KEY_get_ex_data(ec, 0));
        ASSERT_NE(kd, nullptr);
        EXPECT_EQ(kd->object, PRIVKEY(key)->object);
        EXPECT_EQ(kd->session->session, PRIVSLOT(slot_)->session);

        std::string keyFile = soft().stateDir() + "/key.pem";
        writeFile(keyFile, soft().exportKeyPem(id_, PRIVKEY(key)->object));
        std::string expected;
        ASSERT_TRUE(run("openssl pkey -engine gost -pubout -in " + keyFile, &expected));
        EXPECT_NE(expected.find(publicPem(pkey)), std::string::npos) << expected;

        unsigned char value[128];
        EXPECT_EQ(PKCS11_get_GOST_public_key_value(key, value, 63), 0);
        EXPECT_QUEUED("func(47)", PKCS11_BUFFER_TOO_SMALL);
        ASSERT_EQ(PKCS11_get_GOST_public_key_value(key, value, sizeof value), 1);
        EXPECT_EQ(Bytes(value, value + (kind.evpType == 980 ? 128 : 64)),
                  dump(PRIVKEY(publicKey(id))->object)[CKA_VALUE]);
    }
}

TEST_F(KeyTest, GostKeysOfForeignTokensOrWithoutPublicHalfHaveNoOpenSslKey) {
    using softtoken::testing::boolAttr;
    using softtoken::testing::bytesAttr;
    using softtoken::testing::ulongAttr;
    soft().addObject(id_, {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
                           boolAttr(CKA_TOKEN, true), boolAttr(CKA_PRIVATE, true), bytesAttr(CKA_ID, {7}),
                           bytesAttr(CKA_GOSTR3411_PARAMS, kHash2001)});
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    EXPECT_EQ(PKCS11_get_private_key(privateKey(slot_->token, {7})), nullptr);

    soft().setTokenField(id_, "manufacturer", "Other Co.");
    enumerate();
    slot_ = tokenSlot();
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    EXPECT_EQ(PKCS11_get_private_key(privateKey(slot_->token, {1})), nullptr);
    EXPECT_FALSE(takeError().present);
}

TEST_F(KeyTest, RsaKeysCarryTheTokenMethodAndTheTokenModulus) {
    ASSERT_EQ(generateRsa(slot_->token, 1024, {5}), 0);
    PKCS11_KEY* key = privateKey(slot_->token, {5});
    ASSERT_NE(key, nullptr);
    EVP_PKEY* pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr);
    const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
    ASSERT_NE(rsa, nullptr);
    EXPECT_STREQ(RSA_meth_get0_name(RSA_get_method(rsa)), "libp11 RSA method");
    Bytes n(BN_num_bytes(RSA_get0_n(rsa)));
    BN_bn2bin(RSA_get0_n(rsa), n.data());
    EXPECT_EQ(n, dump(PRIVKEY(key)->object)[CKA_MODULUS]);
    EXPECT_NE(RSA_get_ex_data(rsa, 0), nullptr);
}

// Once the token made the pair it is generated: a record that cannot be built
// after it drops the cache, loaded before or not, and queues nothing. The
// next listing reads the token and finds the new pair, instead of a cache
// marked loaded that lacks it.
TEST_F(KeyTest, FailedRecordAfterGenerationLeavesTheCacheUnloaded) {
    unsigned listed = 0;
    for (const bool loadedBefore : {false, true}) {
        SCOPED_TRACE(loadedBefore);
        PKCS11_KEY* keys = nullptr;
        unsigned n = 0;
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the cache
        if (loadedBefore) {
            ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
            ASSERT_EQ(n, listed);
        }
        soft().addFault("C_GetAttributeValue", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        const Bytes id = {0x50, static_cast<unsigned char>(loadedBefore)};
        EXPECT_EQ(generateGost(slot_->token, kGost2001, id, 0), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, -1);

        ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
        EXPECT_EQ(n, ++listed);
        EXPECT_NE(privateKey(slot_->token, id), nullptr);
        EXPECT_NE(publicKey(id), nullptr);
    }
}

TEST_F(KeyTest, LookupAndDeletionRespectDuplicateIds) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {2}, 0), 0);
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {2}, 0), 0);
    EXPECT_EQ(privateKey(slot_->token, {3}), nullptr);
    EXPECT_QUEUED("PKCS11_find_key_by_id", PKCS11_KEY_NOT_FOUND);
    EXPECT_EQ(privateKey(slot_->token, {2}), nullptr);
    EXPECT_QUEUED("PKCS11_find_key_by_id", PKCS11_KEY_DUPLICATE_ID);

    PKCS11_token_private* t = PRIVTOKEN(slot_->token);
    PKCS11_KEY* dup = nullptr;
    for (int i = 0; i < t->nkeys && dup == nullptr; ++i)
        if (t->keys[i].id[0] == 2) dup = &t->keys[i];
    size_t objects = soft().objects(id_).size();
    EXPECT_EQ(PKCS11_delete_key(dup), -1);
    EXPECT_QUEUED("PKCS11_delete_key", PKCS11_KEY_DUPLICATE_ID);
    EXPECT_EQ(soft().objects(id_).size(), objects);

    // Deleting through the public record removes the pair.
    ASSERT_EQ(PKCS11_delete_key(publicKey({1})), 0);
    EXPECT_EQ(soft().objects(id_).size(), objects - 2);
    EXPECT_EQ(t->nkeys, 4);
    EXPECT_EQ(t->nprkeys, 2);
    EXPECT_EQ(publicKey({1}), nullptr);
}

// A deletion that the device fails at either key can be made again: the
// public key goes first, so the pair is still found by its private key.
TEST_F(KeyTest, AHalfDoneDeletionCanBeMadeAgain) {
    for (const int failing : {0, 1}) {
        SCOPED_TRACE(failing);
        const Bytes id = {7, static_cast<unsigned char>(failing)};
        ASSERT_EQ(generateGost(slot_->token, kGost2001, id, 0), 0);
        const size_t objects = soft().objects(id_).size();
        soft().control(
            {"fault", "add", "C_DestroyObject", "0x30", "skip=" + std::to_string(failing), "times=1"});
        EXPECT_EQ(PKCS11_delete_key(privateKey(slot_->token, id)), -1);
        EXPECT_QUEUED("PKCS11_delete_key", static_cast<int>(CKR_DEVICE_ERROR));
        EXPECT_EQ(soft().objects(id_).size(), objects - failing);
        ASSERT_EQ(PKCS11_delete_key(privateKey(slot_->token, id)), 0);
        EXPECT_EQ(soft().objects(id_).size(), objects - 2);
        EXPECT_EQ(publicKey(id), nullptr);
    }
}

TEST_F(KeyTest, AttributeWritesUpdateTheCachedTexts) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    PKCS11_KEY* key = privateKey(slot_->token, {1});
    char label[] = "renamed";
    ASSERT_EQ(PKCS11_set_key_attr_value(key, CKA_LABEL, label, sizeof label), 0);
    EXPECT_STREQ(key->label, "renamed");
    // A text written without its terminator reads as written.
    ASSERT_EQ(PKCS11_set_key_attr_value(key, CKA_LABEL, label, 3), 0);
    EXPECT_STREQ(key->label, "ren");
    unsigned char newId[] = {4, 5};
    ASSERT_EQ(PKCS11_set_key_attr_value(key, CKA_ID, newId, sizeof newId), 0);
    EXPECT_EQ(Bytes(key->id, key->id + key->id_len), (Bytes{4, 5}));
    unsigned char buf[8];
    unsigned long len = sizeof buf;
    ASSERT_EQ(PKCS11_get_key_attr_value(key, CKA_ID, buf, &len), 0);
    EXPECT_EQ(len, 2u);
    len = sizeof buf;
    EXPECT_EQ(PKCS11_get_key_attr_value(key, 0x7FFFFFF0UL, buf, &len), -1);
    EXPECT_QUEUED("func(26)", static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID));
}

TEST_F(KeyTest, SwappedSlotsKeepTheirKeysOnTheirSessions) {
    ASSERT_EQ(generateGost(slot_->token, kGost2001, {1}, 0), 0);
    PKCS11_SLOT other = {};
    PKCS11_TOKEN* token = slot_->token;
    CK_SESSION_HANDLE session = PRIVSLOT(slot_)->session;
    PKCS11_swap_slots(slot_, &other);
    EXPECT_EQ(slot_->token, nullptr);
    EXPECT_EQ(other.token, token);
    EXPECT_EQ(TOKEN2SLOT(token), &other);
    PKCS11_KEY* key = privateKey(token, {1});
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PRIVSLOT(KEY2SLOT(key))->session, session);
    PKCS11_swap_slots(slot_, &other);
    EXPECT_EQ(TOKEN2SLOT(token), slot_);
}

}  // namespace
