// GOST 28147-89 key wrap: its cipher and MAC equal the gost engine's, a known
// vector holds, and every damaged wrapped key is refused.
#include "cli.h"

#include <gtest/gtest.h>

#include <klpkcs11.h>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// Encoded S-box identifiers, passed as the oid argument of wrap and unwrap.
const char* const kCryptoProA = "06072a850302021f01";
const char* const kTc26Z = "06092a8503070102050101";

// cliMac names the openssl MAC algorithm that uses the same S-boxes as oidHex.
struct SboxCase {
    const char* name;
    const char* oidHex;
    const char* cliMac;
};

// The empty identifier must give the same MAC as CryptoProA, so no oid selects those S-boxes.
const SboxCase kSboxCases[] = {
    {"CryptoProA", kCryptoProA, "gost-mac"},
    {"EmptyMeansCryptoProA", "", "gost-mac"},
    {"Tc26Z", kTc26Z, "gost-mac-12"},
};

void PrintTo(const SboxCase& c, std::ostream* os) {
    *os << c.name;
}

class Gost28147Test : public ::testing::TestWithParam<SboxCase> {
protected:
    TempFolder dir;
    // The keys and the UKM are random and made anew for each test, so the checks do not rest on
    // any fixed value.
    const Bytes kek = randomBytes(32), cek = randomBytes(32), ukm = randomBytes(8);
    Bytes oid() const { return fromHex(GetParam().oidHex); }
};

// With a zero UKM the wrap's MAC is the plain GOST 28147-89 MAC of the key.
TEST_P(Gost28147Test, MacEqualsCommandLineMac) {
    // The wrapped key is 36 bytes: 32 bytes of encrypted key followed by a 4-byte MAC, which is
    // compared below starting at offset 32.
    const Bytes wrapped = gost28147Wrap(kek, Bytes(8, 0), cek, oid());
    ASSERT_EQ(wrapped.size(), 36u);
    dir.write("cek", cek);
    const CliResult r =
        openssl(std::string("dgst -engine gost -mac ") + GetParam().cliMac + " -macopt hexkey:" + toHex(kek) +
                " -binary -out '" + dir.file("mac") + "' '" + dir.file("cek") + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(toHex(Bytes(wrapped.begin() + 32, wrapped.end())), toHex(dir.read("mac")));
}

TEST_P(Gost28147Test, UnwrapRestoresTheKeyAndRefusesEveryDamage) {
    const Bytes wrapped = gost28147Wrap(kek, ukm, cek, oid());
    EXPECT_EQ(toHex(gost28147Unwrap(kek, ukm, wrapped, oid())), toHex(cek));

    // Unwrapping must throw, and with CKR_WRAPPED_KEY_INVALID in particular; a return fails the
    // case, and so does another code.
    auto expectRefused = [&](const Bytes& k, const Bytes& u, const Bytes& w, const std::string& what) {
        try {
            gost28147Unwrap(k, u, w, oid());
            ADD_FAILURE() << what << ": accepted";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.rv(), CKR_WRAPPED_KEY_INVALID) << what;
        }
    };
    // Flips the lowest bit of each of the 36 bytes in turn, so damage to both the encrypted key
    // and the MAC is covered.
    for (size_t i = 0; i < wrapped.size(); ++i) {
        Bytes damaged = wrapped;
        damaged[i] ^= 0x01;
        expectRefused(kek, ukm, damaged, "flipped byte " + std::to_string(i));
    }
    Bytes otherUkm = ukm;
    // One changed bit in the UKM must be enough to make the unwrap refuse.
    otherUkm[7] ^= 0x80;
    expectRefused(kek, otherUkm, wrapped, "other UKM");
    Bytes otherKek = kek;
    otherKek[0] ^= 0x01;
    expectRefused(otherKek, ukm, wrapped, "other KEK");
    // A wrapped key one byte short or one byte long gets the same code as a damaged one, not a
    // parameter error.
    expectRefused(kek, ukm, Bytes(wrapped.begin(), wrapped.end() - 1), "35 bytes");
    Bytes longer = wrapped;
    longer.push_back(0);
    expectRefused(kek, ukm, longer, "37 bytes");
}

INSTANTIATE_TEST_SUITE_P(Sboxes, Gost28147Test, ::testing::ValuesIn(kSboxCases),
                         [](const ::testing::TestParamInfo<SboxCase>& i) { return i.param.name; });

// The wrap's first 32 bytes are the key in ECB mode: one block each through
// the command line's CBC with a zero IV (whose default parameters are tc26 Z).
TEST(Gost28147, EcbEqualsCommandLineCipher) {
    TempFolder dir;
    const Bytes kek = randomBytes(32), cek = randomBytes(32);
    const Bytes wrapped = gost28147Wrap(kek, Bytes(8, 1), cek, fromHex(kTc26Z));
    // There are four blocks, at offsets 0, 8, 16 and 24; CBC over a single block with a zero IV
    // XORs with zeros, so its result is that block's ECB result.
    for (size_t off = 0; off < 32; off += 8) {
        dir.write("block", Bytes(cek.begin() + off, cek.begin() + off + 8));
        const CliResult r =
            openssl("enc -engine gost -gost89-cbc -K " + toHex(kek) + " -iv 0000000000000000 -nopad -in '" +
                    dir.file("block") + "' -out '" + dir.file("out") + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(toHex(dir.read("out")), toHex(Bytes(wrapped.begin() + off, wrapped.begin() + off + 8)))
            << off;
    }
}

// The block cipher's known vector with the tc26 Z S-boxes (GOST R 34.12-2015,
// written in this cipher's little-endian byte order).
TEST(Gost28147, KnownVectorWithTc26Sboxes) {
    const Bytes kek = fromHex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
    Bytes cek = fromHex("1032547698badcfe");
    // The wrap takes 32 bytes, so the one-block plaintext is padded with zeros and only the first
    // 8 bytes of the result are compared.
    cek.resize(32, 0);
    const Bytes wrapped = gost28147Wrap(kek, Bytes(8, 1), cek, fromHex(kTc26Z));
    EXPECT_EQ(toHex(Bytes(wrapped.begin(), wrapped.begin() + 8)), "3dcad8c2e501e94e");
}

// Each bad input gets its own code: an unknown S-box identifier and a UKM of the wrong size give
// CKR_MECHANISM_PARAM_INVALID, and a key of the wrong size gives CKR_KEY_SIZE_RANGE; a UKM of 7
// bytes is refused by unwrap, and one of 9 bytes by kekDiversify.
TEST(Gost28147, BadParametersGetTheirCodes) {
    const Bytes k(32, 1), u(8, 2), w(36, 3);
    expectCodedErrors({
        {"unknown S-box OID", [&] { gost28147Unwrap(k, u, w, fromHex("06072a850302021f02")); },
         CKR_MECHANISM_PARAM_INVALID},
        {"short UKM", [&] { gost28147Unwrap(k, Bytes(7, 2), w, {}); }, CKR_MECHANISM_PARAM_INVALID},
        {"short KEK", [&] { gost28147Unwrap(Bytes(31, 1), u, w, {}); }, CKR_KEY_SIZE_RANGE},
        {"short key to wrap", [&] { gost28147Wrap(k, u, Bytes(31, 1), {}); }, CKR_KEY_SIZE_RANGE},
        {"diversify: short UKM", [&] { kekDiversify(k, Bytes(9, 2), {}); }, CKR_MECHANISM_PARAM_INVALID},
        {"diversify: short KEK", [&] { kekDiversify(Bytes(16, 1), u, {}); }, CKR_KEY_SIZE_RANGE},
    });
}

}  // namespace
