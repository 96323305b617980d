// VKO gives the key the gost engine derives from the same two keys and UKM.
#include "gost_cases.h"

#include <gtest/gtest.h>
#include <klpkcs11.h>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// Empty fixture that exists only to carry the GostCase parameter.
class GostVkoTest : public ::testing::TestWithParam<GostCase> {};

TEST_P(GostVkoTest, EqualsCommandLineDerive) {
    const GostCase& c = GetParam();
    TempFolder dir;
    const GostKeyPair ours = gostGenerate(c.kind, c.oid());
    writeGostPems(dir, c, ours, "ours");
    // The peer key comes from the command line, so each side derives with a key the other side
    // made.
    const CliGostKey peer = cliGostKey(dir, c, "peer");
    // Each UKM is passed to both the command line (as ukmhex) and gostVko (as bytes), so the two
    // must agree on how UKM bytes are read.
    for (const char* ukmHex : {"0102030405060708", "ff00000000000080"}) {
        const Bytes ukm = fromHex(ukmHex);
        const CliResult r =
            openssl("pkeyutl -derive -engine gost -inkey '" + dir.file("ours.pem") + "' -peerkey '" +
                    peer.publicPem + "' -pkeyopt ukmhex:" + ukmHex + " -out '" + dir.file("kek") + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        // Our private value with the peer's public value as converted by cliGostKey; it must equal
        // the engine's kek file.
        const Bytes kek = gostVko(c.kind, c.oid(), ours.privateValue, peer.values.publicValue, ukm);
        EXPECT_EQ(toHex(kek), toHex(dir.read("kek"))) << "UKM " << ukmHex;
        // Both sides agree.
        EXPECT_EQ(toHex(gostVko(c.kind, c.oid(), peer.values.privateValue, ours.publicValue, ukm)),
                  toHex(kek));
    }
}

INSTANTIATE_TEST_SUITE_P(ParamSets, GostVkoTest, ::testing::ValuesIn(kGostCases), gostCaseName);

// Bad UKMs and public values must raise CKR_MECHANISM_PARAM_INVALID.
TEST(GostVko, RefusesBadParameters) {
    const Bytes a = fromHex("06072a850302022301");
    const GostKeyPair key = gostGenerate(GostKind::G2001, a);
    Bytes offCurve = key.publicValue;
    // Flips bit 6 of byte 5, which lies inside X.
    offCurve[5] ^= 0x40;
    auto vko = [&](const Bytes& pub, const Bytes& ukm) {
        // pub and ukm are copied into the returned call because the arguments are temporaries that
        // end before expectCodedErrors runs it; a and key are taken by reference and live until
        // the test ends.
        return [&, pub, ukm] { gostVko(GostKind::G2001, a, key.privateValue, pub, ukm); };
    };
    // One byte short: 63 bytes instead of 64.
    const Bytes shortPub(key.publicValue.begin(), key.publicValue.end() - 1);
    expectCodedErrors({
        {"zero UKM", vko(key.publicValue, Bytes(8, 0)), CKR_MECHANISM_PARAM_INVALID},
        {"short UKM", vko(key.publicValue, Bytes(7, 1)), CKR_MECHANISM_PARAM_INVALID},
        {"long UKM", vko(key.publicValue, Bytes(9, 1)), CKR_MECHANISM_PARAM_INVALID},
        {"short public value", vko(shortPub, Bytes(8, 1)), CKR_MECHANISM_PARAM_INVALID},
        {"public value off the curve", vko(offCurve, Bytes(8, 1)), CKR_MECHANISM_PARAM_INVALID},
    });
}

}  // namespace
