// GOST R 34.10 elliptic-curve parameter sets (curve y^2 = x^3 + ax + b over
// GF(p), base point (x, y) of prime order q, cofactor 1): the CryptoPro sets
// of RFC 4357 (11.4) and the TC26 512-bit sets of RFC 7836.
#include "internal.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <iterator>

namespace softtoken {
namespace crypto {
namespace detail {
namespace {

// Each curve is held as hexadecimal strings and turned into numbers only when gostCurve builds a
// group.
const GostCurveData kCryptoProA = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
    "A6",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
    "1",
    "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14",
};

const GostCurveData kCryptoProB = {
    "8000000000000000000000000000000000000000000000000000000000000C99",
    "8000000000000000000000000000000000000000000000000000000000000C96",
    "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
    "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
    "1",
    "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC",
};

const GostCurveData kCryptoProC = {
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598",
    "805A",
    "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9",
    "0",
    "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67",
};

const GostCurveData kTc26_512A = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
    "3",
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4",
};

const GostCurveData kTc26_512B = {
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F",
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006C",
    "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
    "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
    "8000000000000000000000000000000000000000000000000000000000000001"
    "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
    "2",
    "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
    "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD",
};

// Complete DER encodings, tag and length included, which gostParamSet compares byte for byte.
const unsigned char kOid35_1[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const unsigned char kOid35_2[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
const unsigned char kOid35_3[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03};
const unsigned char kOid36_0[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
const unsigned char kOid36_1[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01};
const unsigned char kOid512A[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const unsigned char kOid512B[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02};

// Names repeat between the 256- and 512-bit sets, and the size column (32 or 64) tells them apart.
// XA reuses the curve of A and XB the curve of C, each under its own OID and nid.
const GostParamSet kParamSets[] = {
    {"A", kOid35_1, sizeof kOid35_1, 32, &kCryptoProA, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {"B", kOid35_2, sizeof kOid35_2, 32, &kCryptoProB, NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {"C", kOid35_3, sizeof kOid35_3, 32, &kCryptoProC, NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {"XA", kOid36_0, sizeof kOid36_0, 32, &kCryptoProA, NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {"XB", kOid36_1, sizeof kOid36_1, 32, &kCryptoProC, NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {"A", kOid512A, sizeof kOid512A, 64, &kTc26_512A, NID_id_tc26_gost_3410_2012_512_paramSetA},
    {"B", kOid512B, sizeof kOid512B, 64, &kTc26_512B, NID_id_tc26_gost_3410_2012_512_paramSetB},
};

}  // namespace

// Hands out the whole table and reports its length through count; the entries are static, so the
// pointer stays valid.
const GostParamSet* gostParamSets(std::size_t* count) {
    *count = std::size(kParamSets);
    return kParamSets;
}

const GostParamSet& gostParamSet(GostKind kind, const Bytes& oidDer) {
    // Only G2012_512 selects the 64-byte sets; every other kind searches the 32-byte ones.
    const std::size_t size = kind == GostKind::G2012_512 ? 64 : 32;
    for (const GostParamSet& set : kParamSets) {
        // Both size and OID must match, so a 256-bit OID given with a 512-bit key kind fails.
        if (set.size == size && oidDer.size() == set.oidLen &&
            std::equal(oidDer.begin(), oidDer.end(), set.oid))
            return set;
    }
    fail(CKR_ATTRIBUTE_VALUE_INVALID, "unknown GOST R 34.10 parameter set for this key kind");
}

// BN_hex2bn allocates the number when bn is null and returns the count of characters parsed, which
// is 0 on bad input. The result is handed to Bn.
Bn bnFromHex(const char* hex) {
    BIGNUM* bn = nullptr;
    check(BN_hex2bn(&bn, hex) != 0, "BN_hex2bn");
    return Bn(bn);
}

GostCurve gostCurve(const GostParamSet& params, BN_CTX* ctx) {
    const GostCurveData& c = *params.curve;
    Bn p = bnFromHex(c.p), a = bnFromHex(c.a), b = bnFromHex(c.b), x = bnFromHex(c.x), y = bnFromHex(c.y);
    // The group is built from p, a and b, and q is parsed as the order in the same aggregate; the
    // group pointer is checked only after construction.
    GostCurve curve{&params, Group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx)), bnFromHex(c.q)};
    check(curve.group != nullptr, "EC_GROUP_new_curve_GFp");
    Point generator(EC_POINT_new(curve.group.get()));
    check(generator != nullptr, "EC_POINT_new");
    // Sets the base point from the x and y of the parameter set.
    check(EC_POINT_set_affine_coordinates(curve.group.get(), generator.get(), x.get(), y.get(), ctx) == 1,
          "base point of the parameter set");
    // The cofactor is given as one, as for every set here. OpenSSL keeps its own copy of the
    // generator, so the local point can be freed on return.
    check(EC_GROUP_set_generator(curve.group.get(), generator.get(), curve.order.get(), BN_value_one()) == 1,
          "EC_GROUP_set_generator");
    return curve;
}

}  // namespace detail
}  // namespace crypto
}  // namespace softtoken
