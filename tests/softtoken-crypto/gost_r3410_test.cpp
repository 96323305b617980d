// GOST R 34.10 keys and signatures interoperate with the gost engine on every
// parameter set, and the curve table holds sound curves.
#include "gost_cases.h"
#include "internal.h"

#include <klpkcs11.h>
#include <openssl/objects.h>

#include <algorithm>

#include <gtest/gtest.h>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// For each table entry this checks that the generator is on the curve and q is prime. It checks
// that q times the generator is the point at infinity, so the generator's order divides the prime
// q and is q itself. It also checks that q fills exactly the set's size in bytes.
TEST(GostCurveTable, BasePointsLieOnTheCurveAndHavePrimeOrderQ) {
    size_t count = 0;
    const detail::GostParamSet* sets = detail::gostParamSets(&count);
    detail::BnCtx ctx(BN_CTX_new());
    for (size_t i = 0; i < count; ++i) {
        // Tags any failure with the table index.
        SCOPED_TRACE(i);
        detail::GostCurve curve = detail::gostCurve(sets[i], ctx.get());
        const EC_GROUP* g = curve.group.get();
        EXPECT_EQ(EC_POINT_is_on_curve(g, EC_GROUP_get0_generator(g), ctx.get()), 1);
        EXPECT_EQ(BN_check_prime(curve.order.get(), ctx.get(), nullptr), 1);
        detail::Point qP(EC_POINT_new(g));
        // ASSERT, because the infinity check below needs the product.
        ASSERT_EQ(EC_POINT_mul(g, qP.get(), curve.order.get(), nullptr, nullptr, ctx.get()), 1);
        EXPECT_EQ(EC_POINT_is_at_infinity(g, qP.get()), 1);
        EXPECT_EQ(static_cast<size_t>(BN_num_bytes(curve.order.get())), sets[i].size);
        // The NID column names the same OID as the DER column.
        unsigned char* der = nullptr;
        // With der null, i2d_ASN1_OBJECT allocates the buffer and returns its length, or a
        // negative value on error; std::max turns that into an empty byte string.
        const int len = i2d_ASN1_OBJECT(OBJ_nid2obj(sets[i].nid), &der);
        EXPECT_EQ(toHex(Bytes(der, der + std::max(len, 0))),
                  toHex(Bytes(sets[i].oid, sets[i].oid + sets[i].oidLen)));
        OPENSSL_free(der);
    }
}

// Each test gets its own TempFolder. hash() writes hash.bin, which cliVerify reads, so hash() must
// run before cliVerify.
class GostR3410Test : public ::testing::TestWithParam<GostCase> {
protected:
    Bytes hash() const {
        // The hash is as long as one key coordinate: 32 or 64 bytes.
        Bytes h = randomBytes(GetParam().size());
        dir.write("hash.bin", h);
        return h;
    }
    // Returns openssl's exit status: 0 when the signature verifies.
    int cliVerify(const std::string& publicPem, const Bytes& sig) const {
        dir.write("sig.bin", sig);
        return openssl("pkeyutl -verify -engine gost -pubin -inkey '" + publicPem + "' -in '" +
                       dir.file("hash.bin") + "' -sigfile '" + dir.file("sig.bin") + "'")
            .status;
    }
    TempFolder dir;
};

TEST_P(GostR3410Test, OurKeysAndSignaturesVerifyWithTheCommandLine) {
    const GostCase& c = GetParam();
    const GostKeyPair key = gostGenerate(c.kind, c.oid());
    ASSERT_EQ(key.privateValue.size(), c.size());
    ASSERT_EQ(key.publicValue.size(), 2 * c.size());
    writeGostPems(dir, c, key, "ours");

    // The command line derives the same public key from our private PEM.
    ASSERT_EQ(openssl("pkey -engine gost -in '" + dir.file("ours.pem") + "' -pubout -out '" +
                      dir.file("derived.pem") + "'")
                  .status,
              0);
    // Compares whole PEM files, so our public key encoder must match the command line byte for
    // byte.
    EXPECT_EQ(toHex(dir.read("derived.pem")), toHex(dir.read("ours_pub.pem")));

    const Bytes h = hash();
    const Bytes sig = gostSign(c.kind, c.oid(), key.privateValue, h);
    // A signature holds two values of the key size each.
    ASSERT_EQ(sig.size(), 2 * c.size());
    EXPECT_EQ(cliVerify(dir.file("ours_pub.pem"), sig), 0);
    EXPECT_TRUE(gostVerify(c.kind, c.oid(), key.publicValue, h, sig));

    Bytes bad = sig;
    // Flipping the low bit of the last byte must make both verifiers refuse.
    bad[bad.size() - 1] ^= 1;
    EXPECT_NE(cliVerify(dir.file("ours_pub.pem"), bad), 0);
    EXPECT_FALSE(gostVerify(c.kind, c.oid(), key.publicValue, h, bad));
}

TEST_P(GostR3410Test, CommandLineKeysSignAndVerifyHere) {
    const GostCase& c = GetParam();
    const CliGostKey key = cliGostKey(dir, c, "cli");
    const Bytes h = hash();
    // Our signature, made with the private value read from the command line's key, must verify
    // with that key's public PEM.
    EXPECT_EQ(cliVerify(key.publicPem, gostSign(c.kind, c.oid(), key.values.privateValue, h)), 0);

    ASSERT_EQ(openssl("pkeyutl -sign -engine gost -inkey '" + key.privatePem + "' -in '" +
                      dir.file("hash.bin") + "' -out '" + dir.file("cli_sig.bin") + "'")
                  .status,
              0);
    // The command line's signature verifies against the converted public value, which checks the
    // byte order conversion in cliGostKey.
    EXPECT_TRUE(gostVerify(c.kind, c.oid(), key.values.publicValue, h, dir.read("cli_sig.bin")));
}

// One instance per kGostCases entry, named after the case.
INSTANTIATE_TEST_SUITE_P(ParamSets, GostR3410Test, ::testing::ValuesIn(kGostCases), gostCaseName);

TEST(GostR3410, BadInputGetsItsCodedError) {
    // These two OIDs are the DER of the first 256-bit and the first 512-bit entries of kGostCases.
    const Bytes a = fromHex("06072a850302022301"), a512 = fromHex("06092a8503070102010201");
    const GostKeyPair key = gostGenerate(GostKind::G2001, a);
    const Bytes h(32, 0x11);
    // Each entry is a label, a call and the CKR code its CryptoError must carry.
    expectCodedErrors({
        {"unknown OID", [&] { gostGenerate(GostKind::G2001, fromHex("06072a850302022300")); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"512-bit OID for a 256-bit kind", [&] { gostGenerate(GostKind::G2012_256, a512); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"256-bit OID for a 512-bit kind", [&] { gostGenerate(GostKind::G2012_512, a); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty OID", [&] { gostGenerate(GostKind::G2001, {}); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"short private value", [&] { gostSign(GostKind::G2001, a, Bytes(31, 1), h); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"zero private value", [&] { gostSign(GostKind::G2001, a, Bytes(32, 0), h); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private value >= q", [&] { gostSign(GostKind::G2001, a, Bytes(32, 0xFF), h); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"short hash", [&] { gostSign(GostKind::G2001, a, key.privateValue, Bytes(31, 1)); },
         CKR_DATA_LEN_RANGE},
        {"public value off the curve",
         [&] {
             Bytes pub = key.publicValue;
             // Flipping one bit of X is expected to leave (X, Y) off the curve; the signature is
             // well sized, so only the point is at fault.
             pub[0] ^= 1;
             gostVerify(GostKind::G2001, a, pub, h, Bytes(64, 1));
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
    });
    // A wrong-length or zero signature returns false rather than throwing.
    EXPECT_FALSE(gostVerify(GostKind::G2001, a, key.publicValue, h, Bytes(63, 1))) << "short signature";
    EXPECT_FALSE(gostVerify(GostKind::G2001, a, key.publicValue, h, Bytes(64, 0))) << "zero r and s";
}

}  // namespace
