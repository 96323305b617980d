// Algorithm selection: page codes checked and turned into hash and cipher
// values, and the digest a key type may sign with.
#include <string>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "Exception.h"
#include "TesmondCore.h"
#include "object_test_support.h"

namespace {

using objtest::badParamsComment;

// Both converters accept only the single-bit codes 1 to 32, and hashes also 64; zero, negatives,
// combined bits such as 3 = 1|2 or 6 = 2|4, 128 and the largest int are refused, each converter
// with its own comment.
TEST(HashAndCipherCodes, OnlySingleKnownCodesPass) {
    const struct {
        int value;
        bool hash;
        bool cipher;
    } cases[] = {
        {1, true, true},     {2, true, true},
        {4, true, true},     {8, true, true},
        {16, true, true},    {32, true, true},
        {64, true, false},   {0, false, false},
        {-1, false, false},  {3, false, false},
        {128, false, false}, {6, false, false},
        {-64, false, false}, {0x7FFFFFFF, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // An accepted code comes back unchanged and is compared as its integer.
        if (c.hash)
            EXPECT_EQ(hashTypeFromInt(c.value), c.value);
        else
            EXPECT_EQ(badParamsComment([&] { hashTypeFromInt(c.value); }), "Wrong hash algorithm");
        if (c.cipher)
            EXPECT_EQ(cipherAlgFromInt(c.value), c.value);
        else
            EXPECT_EQ(badParamsComment([&] { cipherAlgFromInt(c.value); }), "Wrong cipher algorithm");
    }
}

// opensslHashAlgorithm turns a key type and a hash code into a digest number, or throws when the
// pair is not allowed.
TEST(DigestForKeyType, EachKeyTypeTakesOnlyItsOwnHashes) {
    // The digest numbers are OpenSSL 1.1's; OpenSSL 3 keeps them.
    const int gost2001 = NID_id_GostR3410_2001, gost256 = NID_id_GostR3410_2012_256,
              gost512 = NID_id_GostR3410_2012_512, rsa = NID_rsaEncryption;
    // Pinning the library's numbers makes a changed numbering fail here, rather than as mismatched
    // rows further down.
    ASSERT_EQ(gost2001, 811);
    ASSERT_EQ(gost256, 979);
    ASSERT_EQ(gost512, 980);
    ASSERT_EQ(rsa, 6);
    // Rows follow keyTypes in order and column h stands for hash code 1 << h; for example, RSA
    // with h = 4 means code 16 and expects 64.
    const int expected[][7] = {
        // hash codes 1, 2, 4, 8, 16, 32, 64; 0 means refused
        {809, 0, 0, 0, 0, 0, 0},     // GOST R 34.10-2001
        {0, 982, 0, 0, 0, 0, 0},     // GOST R 34.10-2012 256
        {0, 0, 983, 0, 0, 0, 0},     // GOST R 34.10-2012 512
        {0, 0, 0, 4, 64, 672, 674},  // RSA
    };
    const int keyTypes[] = {gost2001, gost256, gost512, rsa};
    for (int k = 0; k < 4; ++k) {
        for (int h = 0; h < 7; ++h) {
            // 1 << h runs through the codes 1, 2, 4 up to 64, one per column.
            const auto hash = static_cast<Pkcs11DeviceBase::HashType>(1 << h);
            SCOPED_TRACE(std::to_string(keyTypes[k]) + " with " + std::to_string(hash));
            if (expected[k][h])
                EXPECT_EQ(opensslHashAlgorithm(keyTypes[k], hash), expected[k][h]);
            else
                EXPECT_EQ(badParamsComment([&] { opensslHashAlgorithm(keyTypes[k], hash); }),
                          "Wrong hash algorithm");
        }
    }
    // Any other key type, whatever the hash.
    for (int keyType : {0, -1, NID_id_GostR3410_94, NID_X9_62_id_ecPublicKey, NID_rsassaPss, 981})
        for (int h = 0; h < 7; ++h)
            EXPECT_EQ(badParamsComment([&] {
                          // Any key type outside the four is refused as a wrong key type before
                          // its hash is judged, even for hashes that other keys accept.
                          opensslHashAlgorithm(keyType, static_cast<Pkcs11DeviceBase::HashType>(1 << h));
                      }),
                      "Wrong key type")
                << keyType;
}

}  // namespace
