// GOST R 34.10 keys of the token as OpenSSL keys: the parameter sets, their
// curves and the reader that builds the public EC key of a token key pair.

#include "libp11-int.h"

#include <openssl/ec.h>

#include <kl/openssl_ptr.h>

namespace {

// One known GOST parameter set: the exact bytes a public key's CKA_GOSTR3410_PARAMS must hold, and
// the curve those bytes select.
struct ParamSet {
    // Sized for the longest entry; shorter entries are zero-padded, so only the first derLen bytes
    // take part in a match.
    unsigned char der[11];
    size_t derLen;
    // Must also appear in kCurves, or pkcs11_gost_group finds no curve and the key read fails.
    int curveNid;
};

// CKA_GOSTR3410_PARAMS of the public key and the OpenSSL curve it selects.
const ParamSet kParamSets[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, 9, 839},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 9, 840},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 9, 841},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 9, 842},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 9, 843},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 9, 844},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 11, 998},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 11, 999},
};

// One curve in hex: coefficients a and b, field prime p, group order q and generator (x, y), as
// used by pkcs11_gost_group.
struct Curve {
    int nid;
    const char *a, *b, *p, *q, *x, *y;
};

// Domain parameters of the GOST R 34.10 curves (RFC 4357, RFC 7836);
// 843 repeats 840 and 844 repeats 842.
const Curve kCurves[] = {
    {839, "7", "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000000000000000000000000000000000431",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "8E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {840, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {841, "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {842, "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"},
    {843, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {844, "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"},
    {998,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
     "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
     "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
     "3",
     "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
     "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"},
    {999,
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006C",
     "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
     "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006F",
     "8000000000000000000000000000000000000000000000000000000000000001"
     "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
     "2",
     "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
     "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD"},
};

using Bn = Openssl::Ptr<BIGNUM>;
using Group = Openssl::Ptr<EC_GROUP>;
using EcKey = Openssl::Ptr<EC_KEY>;

// Parses one hex constant; the result is empty when BN_hex2bn processes no characters, which it
// reports as 0.
Bn hexBn(const char* hex) {
    BIGNUM* b = nullptr;
    if (BN_hex2bn(&b, hex) == 0) return nullptr;
    return Bn(b);
}

}  // namespace

// The EC group of a GOST curve NID (cofactor left for OpenSSL to derive), or NULL.
EC_GROUP* pkcs11_gost_group(int nid) {
    // Linear search by NID; the table lists each NID once, so the match is unique.
    const Curve* c = nullptr;
    for (const Curve& k : kCurves)
        if (k.nid == nid) c = &k;
    if (c == nullptr) return nullptr;
    // All six values are parsed before any is checked; the smart pointers free whichever succeeded
    // on every early return.
    Bn a = hexBn(c->a), b = hexBn(c->b), p = hexBn(c->p), q = hexBn(c->q), x = hexBn(c->x), y = hexBn(c->y);
    Openssl::Ptr<BN_CTX> ctx(BN_CTX_new());
    // One failure in parsing or in allocating the context fails the whole group.
    if (!a || !b || !p || !q || !x || !y || !ctx) return nullptr;
    // Builds the curve y^2 = x^3 + ax + b over the prime field p.
    Group group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group) return nullptr;
    Openssl::Ptr<EC_POINT> g(EC_POINT_new(group.get()));
    // The generator is set from its affine coordinates and paired with the order q, so keys on
    // this group are checked against q.
    if (!g || !EC_POINT_set_affine_coordinates(group.get(), g.get(), x.get(), y.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group.get(), g.get(), q.get(), nullptr))
        return nullptr;
    // Tags the group with the NID it was built for, so later lookups of the curve name report that
    // NID.
    EC_GROUP_set_curve_name(group.get(), nid);
    // The caller takes ownership of the group; getGostKey wraps it in a Group at once.
    return group.release();
}

namespace {

// Reads the public half of a GOST key pair into an EC key of the pair's
// curve and hangs the key data record on it. Foreign tokens, a missing
// public key and an unknown parameter set fail without a queued error.
int getGostKey(PKCS11_KEY* key, EVP_PKEY* pkey) {
    // The caller passes the private key; the public value is read from the public key that shares
    // its id.
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    if (!pkcs11_is_vendor_token(token)) return -1;
    if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return -1;

    unsigned char id[100];
    size_t idLen = sizeof id;
    // idLen starts as the buffer's size and is passed by address with the buffer.
    if (pkcs11_getattr_var(token, PRIVKEY(key)->object, CKA_ID, id, &idLen) != 0) return -1;
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_KEY* pub = nullptr;
    // The cache keeps private keys in front and public keys after them, so the scan starts at
    // nprkeys. It starts at 0 when no listing has set nprkeys.
    for (int i = tpriv->nprkeys < 0 ? 0 : tpriv->nprkeys; i < tpriv->nkeys && pub == nullptr; ++i) {
        const PKCS11_KEY& k = tpriv->keys[i];
        // When more than one public key shares the id, the first one found is used. An empty id
        // matches only a public key whose id is also empty.
        if (!k.isPrivate && k.id_len == idLen && (idLen == 0 || std::memcmp(k.id, id, idLen) == 0))
            pub = &tpriv->keys[i];
    }
    if (pub == nullptr) return -1;

    unsigned char value[128];
    size_t valueLen = sizeof value;
    if (pkcs11_getattr_var(token, PRIVKEY(pub)->object, CKA_VALUE, value, &valueLen) != 0) return -1;
    unsigned char params[100];
    size_t paramsLen = sizeof params;
    if (pkcs11_getattr_var(token, PRIVKEY(pub)->object, CKA_GOSTR3410_PARAMS, params, &paramsLen) != 0)
        return -1;
    // 0 is the "not found" mark, and no table entry uses it.
    int curve = 0;
    for (const ParamSet& ps : kParamSets)
        if (ps.derLen == paramsLen && std::memcmp(ps.der, params, paramsLen) == 0) curve = ps.curveNid;
    if (curve == 0) return -1;

    // x then y, each a little-endian half of the value.
    size_t half = valueLen / 2;
    // Example: a 64-byte value gives half = 32, so x comes from bytes 0–31 and y from bytes 32–63;
    // a 128-byte value gives 64 bytes each.
    Bn x(BN_lebin2bn(value, static_cast<int>(half), nullptr));
    Bn y(BN_lebin2bn(value + half, static_cast<int>(half), nullptr));
    Group group(pkcs11_gost_group(curve));
    EcKey ec(EC_KEY_new());
    // The public point is checked against the group as it is set, so a value that is not on the
    // curve fails here.
    if (!x || !y || !group || !ec || !EC_KEY_set_group(ec.get(), group.get()) ||
        !EC_KEY_set_public_key_affine_coordinates(ec.get(), x.get(), y.get()))
        return -1;

    // Holds a session wrapper and the private key's object handle, which later operations on the
    // EC key use to reach the token.
    kl_ge_key_data* kd = get_kl_ge_key_data(key);
    if (kd == nullptr) return -1;
    // The EVP type comes from the key's ops table, not from the curve, so one curve can appear
    // under different GOST key types.
    if (!EC_KEY_set_ex_data(ec.get(), 0, kd) || !EVP_PKEY_assign(pkey, PRIVKEY(key)->ops->type, ec.get())) {
        // Clears the slot before freeing the record, so the EC key freed on return holds no
        // pointer to freed memory.
        EC_KEY_set_ex_data(ec.get(), 0, nullptr);
        pkcs11_free_kl_ge_key_data(kd);
        return -1;
    }
    // After a successful assign, pkey owns the EC key; releasing it here stops the smart pointer
    // from freeing it a second time.
    ec.release();
    return 0;
}

}  // namespace

// All three tables share one reader and differ only in the EVP type that the reader assigns.
const PKCS11_key_ops pkcs11_gost2001_ops = {NID_id_GostR3410_2001, getGostKey};
const PKCS11_key_ops pkcs11_gost2012_256_ops = {NID_id_GostR3410_2012_256, getGostKey};
const PKCS11_key_ops pkcs11_gost2012_512_ops = {NID_id_GostR3410_2012_512, getGostKey};
