// GOST R 34.10-2001/2012 key generation, signatures and VKO key agreement,
// computed over OpenSSL's EC_GROUP/BIGNUM arithmetic so that no GOST key
// object (and so no engine lookup) is ever made here.
//
// Byte conventions are gost-engine's: private values and public coordinates
// little-endian, the hash read as a little-endian number, signatures s then r
// big-endian.
#include "internal.h"

#include <algorithm>

namespace softtoken {
namespace crypto {

using namespace detail;

namespace {

// Allocation failure goes through check and throws CKR_FUNCTION_FAILED, so callers never hold a
// null Bn.
Bn newBn() {
    Bn bn(BN_new());
    check(bn != nullptr, "BN_new");
    return bn;
}

// Reads len bytes as a little-endian integer: bytes 01 02 give 0x0201. Callers pass 8 to 128
// bytes, so the int cast keeps the length.
Bn leToBn(const unsigned char* data, std::size_t len) {
    Bn bn(BN_lebin2bn(data, static_cast<int>(len), nullptr));
    check(bn != nullptr, "BN_lebin2bn");
    return bn;
}

// Writes exactly len little-endian bytes, zero-filled at the high end. If the value needs more
// than len bytes, BN_bn2lebinpad returns -1 and check throws CKR_FUNCTION_FAILED.
void bnToLe(const BIGNUM* bn, unsigned char* out, std::size_t len) {
    check(BN_bn2lebinpad(bn, out, static_cast<int>(len)) == static_cast<int>(len), "BN_bn2lebinpad");
}

// Working state of one call: the curve and a BN_CTX.
struct Calc {
    // Declared before curve so that it is built first: curve's member initialiser passes ctx.get()
    // into makeCurve. Allocated from OpenSSL's secure heap because its temporaries hold values
    // derived from private scalars.
    BnCtx ctx{BN_CTX_secure_new()};
    GostCurve curve;
    // Byte length of p and q (32 or 64). Every scalar is encoded in size bytes and every point in
    // 2 * size.
    std::size_t size;

    Calc(GostKind kind, const Bytes& paramsOid)
        : curve(makeCurve(kind, paramsOid, ctx.get()))
        , size(curve.params->size) {}

    // The context is checked here because this runs in the member initialiser list, before any
    // constructor body. gostParamSet throws CKR_ATTRIBUTE_VALUE_INVALID for an OID that does not
    // fit kind.
    static GostCurve makeCurve(GostKind kind, const Bytes& paramsOid, BN_CTX* ctx) {
        check(ctx != nullptr, "BN_CTX_new");
        return gostCurve(gostParamSet(kind, paramsOid), ctx);
    }
    const EC_GROUP* group() const { return curve.group.get(); }
    const BIGNUM* q() const { return curve.order.get(); }

    // d from its little-endian bytes; must lie in [1, q-1].
    Bn privateScalar(const Bytes& value) const {
        if (value.size() != size)
            fail(CKR_ATTRIBUTE_VALUE_INVALID, "GOST private value has the wrong length");
        Bn d = leToBn(value.data(), value.size());
        // Zero and any value at or above the group order are refused, so d is a valid nonzero
        // scalar.
        if (BN_is_zero(d.get()) || BN_cmp(d.get(), q()) >= 0)
            fail(CKR_ATTRIBUTE_VALUE_INVALID, "GOST private value is out of range");
        // Asks OpenSSL for constant-time code paths wherever d is used.
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);
        return d;
    }

    // A point from x then y little-endian; must lie on the curve.
    Point point(const Bytes& value, unsigned long rv) const {
        // rv lets the caller pick the error code: verification reports a bad key attribute, VKO a
        // bad mechanism parameter.
        if (value.size() != 2 * size) fail(rv, "GOST public value has the wrong length");
        Bn x = leToBn(value.data(), size), y = leToBn(value.data() + size, size);
        Point pt(EC_POINT_new(group()));
        check(pt != nullptr, "EC_POINT_new");
        // OpenSSL refuses coordinates that do not satisfy the curve equation, so an off-curve
        // value fails here.
        if (EC_POINT_set_affine_coordinates(group(), pt.get(), x.get(), y.get(), ctx.get()) != 1)
            fail(rv, "GOST public value is not a point of the curve");
        return pt;
    }

    // Inverse of point: x then y, each padded to size little-endian bytes.
    Bytes encode(const EC_POINT* pt) const {
        Bn x = newBn(), y = newBn();
        check(EC_POINT_get_affine_coordinates(group(), pt, x.get(), y.get(), ctx.get()) == 1,
              "EC_POINT_get_affine_coordinates");
        Bytes out(2 * size);
        bnToLe(x.get(), out.data(), size);
        bnToLe(y.get(), out.data() + size, size);
        return out;
    }

    // Computes generatorScalar * G + pointScalar * pt; null parts drop out, so multiply(d,
    // nullptr, nullptr) gives d * G.
    Point multiply(const BIGNUM* generatorScalar, const EC_POINT* pt, const BIGNUM* pointScalar) const {
        Point r(EC_POINT_new(group()));
        check(r != nullptr, "EC_POINT_new");
        check(EC_POINT_mul(group(), r.get(), generatorScalar, pt, pointScalar, ctx.get()) == 1,
              "EC_POINT_mul");
        return r;
    }

    // Uniform in [1, q-1].
    Bn randomScalar() const {
        Bn k = newBn();
        // BN_priv_rand_range yields [0, q-1]; redrawing on zero leaves every value of [1, q-1]
        // equally likely.
        do {
            check(BN_priv_rand_range(k.get(), q()) == 1, "BN_priv_rand_range");
        } while (BN_is_zero(k.get()));
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        return k;
    }

    // e = alpha mod q, 1 when that is 0 (GOST R 34.10, 6.1 step 2).
    Bn hashScalar(const Bytes& hash) const {
        // The hash must match the key size: 32 bytes for 256-bit sets, 64 for 512-bit ones.
        if (hash.size() != size) fail(CKR_DATA_LEN_RANGE, "hash length does not fit the GOST key size");
        Bn e = leToBn(hash.data(), hash.size());
        check(BN_nnmod(e.get(), e.get(), q(), ctx.get()) == 1, "BN_nnmod");
        // Without this, e = 0 would give s = r*d and no inverse in verification.
        if (BN_is_zero(e.get())) check(BN_one(e.get()) == 1, "BN_one");
        return e;
    }

    // x coordinate of pt reduced mod q.
    Bn xModQ(const EC_POINT* pt) const {
        Bn x = newBn();
        // Only x is requested; the null y output is skipped.
        check(EC_POINT_get_affine_coordinates(group(), pt, x.get(), nullptr, ctx.get()) == 1,
              "EC_POINT_get_affine_coordinates");
        check(BN_nnmod(x.get(), x.get(), q(), ctx.get()) == 1, "BN_nnmod");
        return x;
    }
};

}  // namespace

GostKeyPair gostGenerate(GostKind kind, const Bytes& paramsOid) {
    const Openssl::ErrorMark guard;
    Calc calc(kind, paramsOid);
    Bn d = calc.randomScalar();
    Point pub = calc.multiply(d.get(), nullptr, nullptr);
    GostKeyPair pair;
    pair.privateValue.resize(calc.size);
    // d is below q, so it always fits in size bytes; smaller values get high zero bytes.
    bnToLe(d.get(), pair.privateValue.data(), calc.size);
    pair.publicValue = calc.encode(pub.get());
    return pair;
}

Bytes gostSign(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue, const Bytes& hash) {
    const Openssl::ErrorMark guard;
    Calc calc(kind, paramsOid);
    Bn d = calc.privateScalar(privateValue);
    Bn e = calc.hashScalar(hash);
    BN_CTX* ctx = calc.ctx.get();
    Bn r = newBn(), s = newBn(), ke = newBn();
    // A fresh k is drawn whenever r or s comes out zero, as either would make the signature
    // invalid.
    for (;;) {
        Bn k = calc.randomScalar();
        Point c = calc.multiply(k.get(), nullptr, nullptr);
        r = calc.xModQ(c.get());
        if (BN_is_zero(r.get())) continue;
        // s = (r*d + k*e) mod q
        check(BN_mod_mul(s.get(), r.get(), d.get(), calc.q(), ctx) == 1, "BN_mod_mul");
        check(BN_mod_mul(ke.get(), k.get(), e.get(), calc.q(), ctx) == 1, "BN_mod_mul");
        check(BN_mod_add(s.get(), s.get(), ke.get(), calc.q(), ctx) == 1, "BN_mod_add");
        if (!BN_is_zero(s.get())) break;
    }
    Bytes sig(2 * calc.size);
    const int n = static_cast<int>(calc.size);
    // For a 256-bit key, bytes 0 to 31 hold s and bytes 32 to 63 hold r, both big-endian, unlike
    // the little-endian keys.
    check(BN_bn2binpad(s.get(), sig.data(), n) == n && BN_bn2binpad(r.get(), sig.data() + n, n) == n,
          "BN_bn2binpad");
    return sig;
}

bool gostVerify(GostKind kind, const Bytes& paramsOid, const Bytes& publicValue, const Bytes& hash,
                const Bytes& signature) {
    const Openssl::ErrorMark guard;
    Calc calc(kind, paramsOid);
    Point pub = calc.point(publicValue, CKR_ATTRIBUTE_VALUE_INVALID);
    Bn e = calc.hashScalar(hash);
    // This length check comes after the key and hash checks, so a bad key or hash still throws
    // before a bad signature returns false.
    if (signature.size() != 2 * calc.size) return false;
    const int n = static_cast<int>(calc.size);
    Bn s(BN_bin2bn(signature.data(), n, nullptr)), r(BN_bin2bn(signature.data() + n, n, nullptr));
    check(s != nullptr && r != nullptr, "BN_bin2bn");
    // Out-of-range r or s is rejected before any arithmetic, as the header promises false rather
    // than a throw.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), calc.q()) >= 0 ||
        BN_cmp(s.get(), calc.q()) >= 0)
        return false;
    BN_CTX* ctx = calc.ctx.get();
    // v = e^-1, z1 = s*v, z2 = -r*v (mod q); R = x(z1*P + z2*Q) mod q must equal r.
    Bn v(BN_mod_inverse(nullptr, e.get(), calc.q(), ctx));
    // hashScalar never returns zero, so the inverse exists for a prime group order.
    check(v != nullptr, "BN_mod_inverse");
    Bn z1 = newBn(), z2 = newBn();
    check(BN_mod_mul(z1.get(), s.get(), v.get(), calc.q(), ctx) == 1, "BN_mod_mul");
    check(BN_mod_mul(z2.get(), r.get(), v.get(), calc.q(), ctx) == 1, "BN_mod_mul");
    // Negates r*v: q minus the product, reduced mod q.
    check(BN_mod_sub(z2.get(), calc.q(), z2.get(), calc.q(), ctx) == 1, "BN_mod_sub");
    Point c = calc.multiply(z1.get(), pub.get(), z2.get());
    // The point at infinity has no affine x, so xModQ would throw; it is a failed verification
    // instead.
    if (EC_POINT_is_at_infinity(calc.group(), c.get())) return false;
    return BN_cmp(calc.xModQ(c.get()).get(), r.get()) == 0;
}

Bytes gostVko(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue, const Bytes& peerPublic,
              const Bytes& ukm) {
    const Openssl::ErrorMark guard;
    // Anything but 8 bytes is a mechanism parameter error, before any curve work.
    if (ukm.size() != 8) fail(CKR_MECHANISM_PARAM_INVALID, "VKO needs an 8-byte UKM");
    // A zero UKM would make u zero and the shared point infinity.
    if (std::all_of(ukm.begin(), ukm.end(), [](unsigned char b) { return b == 0; }))
        fail(CKR_MECHANISM_PARAM_INVALID, "VKO UKM must not be zero");
    Calc calc(kind, paramsOid);
    Bn d = calc.privateScalar(privateValue);
    Point peer = calc.point(peerPublic, CKR_MECHANISM_PARAM_INVALID);
    // K = (UKM * d mod q) * peer, UKM read little-endian; the key is the hash of
    // K's coordinates encoded as a public value.
    Bn u = leToBn(ukm.data(), ukm.size());
    // u = UKM * d mod q; a UKM of 01 followed by seven zero bytes reads as 1, giving u = d.
    check(BN_mod_mul(u.get(), u.get(), d.get(), calc.q(), calc.ctx.get()) == 1, "BN_mod_mul");
    BN_set_flags(u.get(), BN_FLG_CONSTTIME);
    // No generator term: only u * peer is computed.
    Point shared = calc.multiply(nullptr, peer.get(), u.get());
    if (EC_POINT_is_at_infinity(calc.group(), shared.get()))
        fail(CKR_MECHANISM_PARAM_INVALID, "VKO gives the point at infinity");
    Bytes encoded = calc.encode(shared.get());
    // Every 2012 key, 512-bit ones too, hashes with the 256-bit GOST R 34.11-2012 digest, so the
    // result is always 32 bytes.
    Bytes key = digest(kind == GostKind::G2001 ? DigestKind::Gost94 : DigestKind::Gost12_256, encoded);
    // The encoded shared point is key material and is wiped before return.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return key;
}

}  // namespace crypto
}  // namespace softtoken
