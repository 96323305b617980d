// Key pairs through the core: generation of every kind, labels, the key's
// algorithm, deletion, and the errors in the order callers see them.
#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "Hex.h"
#include "PrivateKey.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

// Fixture adding a count of every object the software token holds in the test slot.
class KeyPairsTest : public CoreTest {
protected:
    size_t tokenObjectCount() { return soft().objects(slot).size(); }
};

TEST_F(KeyPairsTest, EveryKindIsMadeLabelledClassifiedAndDeleted) {
    login(first());
    for (const KeyKind& kind : keyKinds) {
        SCOPED_TRACE(kind.name);
        const std::string id = generate(first(), kind, "kinds");
        // 20 bytes written as two hex digits each with 19 colons between them: 40 + 19 = 59
        // characters.
        EXPECT_EQ(id.size(), 59u);  // a random 20-byte id
        // Listing with the same "kinds" argument given to generate must include the new id.
        const auto listed = first().enumerateKeys(slot, "kinds");
        EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());

        EXPECT_EQ(first().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(slot, id), kind.algorithm);
        // A new pair has an empty label, so any label comes only from setKeyLabel.
        EXPECT_EQ(first().getKeyLabel(slot, id), "");
        first().setKeyLabel(slot, id, kind.name);
        EXPECT_EQ(first().getKeyLabel(slot, id), kind.name);

        first().deleteKeyPair(slot, id);
        // The list is empty again after deletion, so each kind starts with no keys.
        EXPECT_TRUE(first().enumerateKeys(slot, "kinds").empty());
        EXPECT_EQ(errorCodeOf([&] { first().getKeyLabel(slot, id); }), KL_PC_KEY_NOT_FOUND);
    }
    // Zero objects means deleteKeyPair removed both halves of every pair.
    EXPECT_EQ(tokenObjectCount(), 0u);
}

TEST_F(KeyPairsTest, GivenIdsAndOptionsReachTheDevice) {
    login(first());
    const KeyKind& gost = keyKinds[1];
    // The given bytes come back as lowercase colon hex.
    EXPECT_EQ(generate(first(), gost, "", {0x0A, 0x0B}), "0a:0b");
    EXPECT_EQ(errorCodeOf([&] { generate(first(), gost, "", {0x0A, 0x0B}); }), KL_PC_KEY_ID_NOT_UNIQUE);
    EXPECT_EQ(errorCodeOf([&] {
                  // The two options together are refused.
                  first().generateKeyPair(slot, std::string("A"), "", {}, gost.algorithm, gost.bits,
                                          {{"journal", true}, {"needPin", true}});
              }),
              KL_PC_BAD_PARAMS);
    // 1024 bits for this GOST kind is refused as a bad parameter.
    EXPECT_EQ(errorCodeOf(
                  [&] { first().generateKeyPair(slot, std::string("A"), "", {}, gost.algorithm, 1024, {}); }),
              KL_PC_BAD_PARAMS);
}

TEST_F(KeyPairsTest, ErrorsComeInTheOrderOfTheChecks) {
    login(first());
    const std::string id = generate(first(), keyKinds[0]);
    const KeyKind& rsa = keyKinds[3];

    // A token without RSA: refused before the lock and the login check.
    soft().removeMechanism(slot, CKM_RSA_PKCS);
    for (TesmondCore* core : {&first(), &second()})
        EXPECT_EQ(errorCodeOf([&] { generate(*core, rsa); }), KL_PC_UNSUPPORTED_BY_TOKEN);

    // The second core has no login wish: every key operation needs the login.
    const std::vector<std::function<void(TesmondCore&)>> keyOperations = {
        [&](TesmondCore& core) { generate(core, keyKinds[2]); },
        [&](TesmondCore& core) { core.getKeyLabel(slot, id); },
        [&](TesmondCore& core) { core.setKeyLabel(slot, id, "x"); },
        [&](TesmondCore& core) { core.getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(slot, id); },
        [&](TesmondCore& core) { core.deleteKeyPair(slot, id); },
    };
    for (const auto& operation : keyOperations)
        EXPECT_EQ(errorCodeOf([&] { operation(second()); }), KL_PC_USER_NOT_LOGGED_IN);

    // Logged in again through the first core's wish: an id no key has.
    const std::vector<std::function<void()>> unknownKey = {
        [&] { first().getKeyLabel(slot, "01:02"); },
        [&] { first().setKeyLabel(slot, "01:02", "x"); },
        [&] { first().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(slot, "01:02"); },
        [&] { first().deleteKeyPair(slot, "01:02"); },
    };
    for (const auto& call : unknownKey) EXPECT_EQ(errorCodeOf(call), KL_PC_KEY_NOT_FOUND);
    // Text that is not hex is refused as a bad parameter before any key lookup.
    EXPECT_EQ(errorCodeOf([&] { first().getKeyLabel(slot, "not hex"); }), KL_PC_BAD_PARAMS);

    // An empty id is refused before the device is looked up.
    EXPECT_EQ(errorCodeOf([&] { first().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(slot + 5, ""); }),
              KL_PC_BAD_PARAMS);
    // With a non-empty id, the missing slot is reported.
    EXPECT_EQ(errorCodeOf([&] { first().getKeyLabel(slot + 5, id); }), KL_PC_DEVICE_NOT_FOUND);
    // The key from the start survived every refused call, including the refused deletions.
    EXPECT_EQ(first().getKeyLabel(slot, id), "");
}

TEST_F(KeyPairsTest, TokenKeysFindTheirDigestByName) {
    // The hash each kind signs with and the digest size OpenSSL must report.
    const struct {
        B::HashType hash;
        int size;
    } digests[] = {{B::HASH_TYPE_GOST3411_94, 32},
                   {B::HASH_TYPE_GOST3411_12_256, 32},
                   {B::HASH_TYPE_GOST3411_12_512, 64},
                   {B::HASH_TYPE_SHA256, 32}};
    login(first());
    for (size_t k = 0; k < keyKinds.size(); ++k) {
        SCOPED_TRACE(keyKinds[k].name);
        const std::string id = generate(first(), keyKinds[k]);
        const int keyType =
            EVP_PKEY_id(crypto->device(slot, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->key(id)->getEvpPkey());
        EXPECT_EQ(keyType, keyKinds[k].keyType);
        // opensslHashAlgorithm gives a NID for the key type and hash. Looking up its short name
        // requires OpenSSL to have a digest registered under that name.
        const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(opensslHashAlgorithm(keyType, digests[k].hash)));
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(EVP_MD_size(md), digests[k].size);
    }
}

TEST_F(KeyPairsTest, AnIdOfTwoKeysDeletesNothing) {
    login(first());
    const std::string kept = generate(first(), keyKinds[1]);
    const std::string other = generate(first(), keyKinds[1]);
    // Give the second pair's private key the first pair's id.
    {
        const auto key = crypto->device(slot, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->key(other);
        std::vector<unsigned char> id = fromHex<std::vector<unsigned char>>(kept);
        // The private key of the second pair now shares the first pair's id bytes; 0 means the
        // attribute was set.
        ASSERT_EQ(crypto->libp11()->set_key_attr_value(key->pkcs11Key(), CKA_ID, id.data(), id.size()), 0);
    }
    const size_t objects = tokenObjectCount();
    EXPECT_EQ(errorCodeOf([&] { first().deleteKeyPair(slot, kept); }), KL_PC_KEY_ID_NOT_UNIQUE);
    // The refused deletion removed no object, not even one of the pair with the unique public
    // half.
    EXPECT_EQ(tokenObjectCount(), objects);
}

}  // namespace
}  // namespace coretest
