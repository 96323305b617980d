// Token digests, VKO key agreement with and without the key-transport KDF,
// GOST 28147-89 key unwrap, RSA decryption and random bytes.
#include "token_test_util.h"

#include <st_crypto.h>

#include <cstring>

using namespace sttest;
namespace crypto = softtoken::crypto;

namespace {

class DeriveDigestTest : public UserTest {
protected:
    // Runs a one-shot digest and returns it. An empty param is passed as a null pointer with
    // length 0, so the token sees no parameter. On failure the result is empty. The code is put
    // into *rv if given, otherwise success is expected.
    Bytes digestOf(CK_MECHANISM_TYPE mech, const Bytes& param, const Bytes& data, CK_RV* rv = nullptr) {
        CK_MECHANISM m{mech, param.empty() ? nullptr : const_cast<unsigned char*>(param.data()),
                       param.size()};
        CK_RV r = f->C_DigestInit(s, &m);
        // 64 bytes is enough for the largest digest tested (GOST R 34.11-2012 512-bit).
        Bytes out(64);
        CK_ULONG len = out.size();
        // C_Digest runs only after a successful init; otherwise r keeps the init error.
        if (r == CKR_OK)
            r = f->C_Digest(s, const_cast<unsigned char*>(data.data()), data.size(), out.data(), &len);
        out.resize(r == CKR_OK ? len : 0);
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, CKR_OK);
        return out;
    }

    // The derived key's value, or empty on failure (rv in *rv, else expected to succeed).
    Bytes derive(CK_MECHANISM* mech, CK_OBJECT_HANDLE key, CK_RV* rv = nullptr,
                 const Bytes& cipherParams = {}, CK_OBJECT_HANDLE* derived = nullptr) {
        CK_OBJECT_HANDLE h = 0;
        // h stays 0 if deriveKey fails, and CKA_VALUE is read only on success, so a failed derive
        // never queries a missing object.
        CK_RV r = deriveKey(s, mech, key, &h, cipherParams);
        if (derived) *derived = h;
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, CKR_OK);
        return r == CKR_OK ? attr(s, h, CKA_VALUE) : Bytes();
    }
    // Derives through VkoParam, which packs mechanism, KDF, peer public value and UKM. The default
    // CKD_NULL gives the raw agreement value; a KDF such as CKD_KL_CPDIVERSIFY_KDF gives a
    // diversified key instead.
    Bytes vko(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& peer, const Bytes& ukm,
              CK_ULONG kdf = CKD_NULL, CK_RV* rv = nullptr) {
        VkoParam p(mech, kdf, peer, ukm);
        return derive(&p.mechanism, key, rv);
    }
};

TEST_F(DeriveDigestTest, DigestOperations) {
    Bytes data(1000);
    // The data byte is i*7 truncated to 8 bits; for example, i = 40 gives 280, stored as 24.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    struct Case {
        CK_MECHANISM_TYPE mech;
        Bytes oid;
        crypto::DigestKind kind;
        size_t size;
    } cases[] = {{CKM_GOSTR3411, kHash94, crypto::DigestKind::Gost94, 32},
                 {CKM_KL_GOSTR3411_12_256, kHash256, crypto::DigestKind::Gost12_256, 32},
                 {CKM_KL_GOSTR3411_12_512, kHash512, crypto::DigestKind::Gost12_512, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mech);
        Bytes plain = digestOf(c.mech, {}, data);
        EXPECT_EQ(plain.size(), c.size);
        EXPECT_EQ(digestOf(c.mech, c.oid, data), plain);  // the OID parameter changes nothing
        CK_RV rv;
        // Passes another hash's OID, which must be refused: kHash256 when the case's own OID is
        // kHash94, and kHash94 otherwise.
        digestOf(c.mech, kHash94 == c.oid ? kHash256 : kHash94, data, &rv);
        EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
        // In parts, with a length query and a short buffer on the way.
        CK_MECHANISM m{c.mech, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
        // A second init while a digest is active is refused and leaves the first operation in
        // place, so the updates below still belong to it.
        EXPECT_EQ(f->C_DigestInit(s, &m), CKR_OPERATION_ACTIVE);
        ASSERT_EQ(f->C_DigestUpdate(s, data.data(), 333), CKR_OK);
        // Splitting at 333 bytes (333 + 667) must give the same result as the one-shot digest
        // above.
        ASSERT_EQ(f->C_DigestUpdate(s, data.data() + 333, data.size() - 333), CKR_OK);
        CK_ULONG len = 0;
        // A null buffer only asks for the length and keeps the operation open for the next
        // C_DigestFinal.
        ASSERT_EQ(f->C_DigestFinal(s, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.size);
        Bytes out(c.size);
        len = 8;
        // An 8-byte buffer is too small. The operation must survive this error, since the
        // following call finishes it.
        EXPECT_EQ(f->C_DigestFinal(s, out.data(), &len), CKR_BUFFER_TOO_SMALL);
        len = out.size();
        ASSERT_EQ(f->C_DigestFinal(s, out.data(), &len), CKR_OK);
        EXPECT_EQ(out, plain);
        // A successful C_DigestFinal ends the operation, so a further update finds nothing
        // initialised.
        EXPECT_EQ(f->C_DigestUpdate(s, data.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// Both sides of a key agreement get the same key: the token computes with its
// private key and the other's public value.
TEST_F(DeriveDigestTest, VkoAgreesBetweenTwoTokenKeys) {
    Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : keyKinds()) {
        SCOPED_TRACE(c.name);
        auto a = gostPair(s, c.gen, c.type, c.params, c.hash),
             b = gostPair(s, c.gen, c.type, c.params, c.hash);
        Bytes pubA = attr(s, a.first, CKA_VALUE), pubB = attr(s, b.first, CKA_VALUE);
        // Each side uses its own private key with the other side's public value. Swapping the
        // roles must give the same 32 bytes.
        Bytes raw = vko(c.derive, a.second, pubB, ukm);
        EXPECT_EQ(raw.size(), 32u);
        EXPECT_EQ(vko(c.derive, b.second, pubA, ukm), raw);
        Bytes kek = vko(c.derive, a.second, pubB, ukm, CKD_KL_CPDIVERSIFY_KDF);
        EXPECT_EQ(vko(c.derive, b.second, pubA, ukm, CKD_KL_CPDIVERSIFY_KDF), kek);
        EXPECT_NE(raw, kek);
        // The token's KDF result must match crypto::kekDiversify applied outside the token to the
        // raw value with the same UKM.
        EXPECT_EQ(kek, crypto::kekDiversify(raw, ukm, {}));
    }
}

TEST_F(DeriveDigestTest, DeriveParameterChecks) {
    CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> noDerive = {{CKA_DERIVE, &no, 1}};
    auto a = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    auto fixed = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA, {}, noDerive);
    auto big = gostPair(s, CKM_KL_GOSTR3410_512_KEY_PAIR_GEN, CKK_KL_GOSTR3410_512, kParam512A);
    Bytes pub = attr(s, a.first, CKA_VALUE), ukm = {9, 9, 9, 9, 9, 9, 9, 9};
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        Bytes peer, ukm;
        CK_ULONG kdf;
        CK_RV rv;
    } cases[] = {
        {"zero UKM", a.second, pub, Bytes(8, 0), CKD_NULL, CKR_MECHANISM_PARAM_INVALID},
        {"short UKM", a.second, pub, Bytes(7, 1), CKD_NULL, CKR_MECHANISM_PARAM_INVALID},
        {"short public value", a.second, Bytes(pub.begin(), pub.end() - 1), ukm, CKD_NULL,
         CKR_MECHANISM_PARAM_INVALID},
        {"unknown KDF", a.second, pub, ukm, 5, CKR_MECHANISM_PARAM_INVALID},
        {"no CKA_DERIVE", fixed.second, pub, ukm, CKD_NULL, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"512-bit key", big.second, pub, ukm, CKD_NULL, CKR_KEY_TYPE_INCONSISTENT},
        {"public key", a.first, pub, ukm, CKD_NULL, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const auto& c : cases) {
        CK_RV rv;
        // Every case uses CKM_GOSTR3410_DERIVE, so each row differs from a valid call in one field
        // only.
        vko(CKM_GOSTR3410_DERIVE, c.key, c.peer, c.ukm, c.kdf, &rv);
        EXPECT_EQ(rv, c.rv) << c.name;
    }
    // The packed form must have its exact length and a matching L.
    VkoParam p(CKM_KL_GOSTR3410_12_DERIVE, CKD_NULL, pub, ukm);
    CK_RV rv;
    // One byte short of the packed structure's exact size is refused. The length is restored
    // before the next check.
    --p.mechanism.ulParameterLen;
    derive(&p.mechanism, a.second, &rv);
    EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
    ++p.mechanism.ulParameterLen;
    // pub comes from a 256-bit pair, so its length does not fit the 512-bit key and the parameter
    // is refused.
    derive(&p.mechanism, big.second, &rv);  // 64-byte value for a 512-bit key
    EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(DeriveDigestTest, UnwrapWithDerivedKey) {
    Bytes ukm = {8, 7, 6, 5, 4, 3, 2, 1};
    auto a = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    auto b = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    // Two encoded cipher-parameter identifiers, one 9 bytes and one 11. SCOPED_TRACE tells them
    // apart by size.
    for (const Bytes& cipher : {Bytes{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01},
                                Bytes{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01}}) {
        SCOPED_TRACE(cipher.size());
        VkoParam p(CKM_GOSTR3410_DERIVE, CKD_KL_CPDIVERSIFY_KDF, attr(s, b.first, CKA_VALUE), ukm);
        CK_OBJECT_HANDLE kek = 0;
        Bytes kekValue = derive(&p.mechanism, a.second, nullptr, cipher, &kek);
        // The KEK carries the cipher parameters given at derivation, and unwrapping with this KEK
        // depends on them.
        EXPECT_EQ(attr(s, kek, CKA_GOST28147_PARAMS), cipher);
        Bytes cek(32);
        // The content key is the bytes 0xC0 to 0xDF.
        for (size_t i = 0; i < cek.size(); ++i) cek[i] = static_cast<unsigned char>(0xC0 + i);
        Bytes wrapped = crypto::gost28147Wrap(kekValue, ukm, cek, cipher);
        ASSERT_EQ(wrapped.size(), 36u);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(unwrapKey(s, kek, ukm, wrapped, &h), CKR_OK);
        EXPECT_EQ(attr(s, h, CKA_VALUE), cek);
        Bytes bad = wrapped;
        // Flipping a bit in the last byte makes the token reject the wrapped key as invalid.
        // Dropping the last byte instead is a length error.
        bad[35] ^= 1;
        EXPECT_EQ(unwrapKey(s, kek, ukm, bad, &h), CKR_WRAPPED_KEY_INVALID);
        EXPECT_EQ(unwrapKey(s, kek, ukm, Bytes(wrapped.begin(), wrapped.end() - 1), &h),
                  CKR_WRAPPED_KEY_LEN_RANGE);
        EXPECT_EQ(unwrapKey(s, kek, ukm, wrapped, &h, 7), CKR_MECHANISM_PARAM_INVALID);
    }
}

TEST_F(DeriveDigestTest, RsaDecrypt) {
    auto keys = rsaPair(s, 1024);
    Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'}, cipher = encryptTo(s, keys.first, secret);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_DecryptInit(s, &m, keys.second), CKR_OK);
    CK_ULONG len = 0;
    // A length query with a null buffer leaves the decrypt operation active, so the next call
    // needs no new init.
    ASSERT_EQ(f->C_Decrypt(s, cipher.data(), cipher.size(), nullptr, &len), CKR_OK);  // keeps the operation
    Bytes out(len);
    ASSERT_EQ(f->C_Decrypt(s, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(out, secret);
    // The successful decrypt ended the operation, so it must be initialised again before the
    // corrupted ciphertext is tried.
    ASSERT_EQ(f->C_DecryptInit(s, &m, keys.second), CKR_OK);
    // Any failure is accepted here; only success is ruled out.
    cipher[5] ^= 0xff;
    EXPECT_NE(f->C_Decrypt(s, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
}

TEST_F(DeriveDigestTest, RandomBytesAndTheirOverride) {
    Bytes a(16), b(16);
    ASSERT_EQ(f->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, b);
    // After setRandom the token repeats the given bytes in a cycle, so 5 bytes come out as AB CD
    // AB CD AB.
    soft().setRandom({0xAB, 0xCD});
    ASSERT_EQ(f->C_GenerateRandom(s, a.data(), 5), CKR_OK);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 5), (Bytes{0xAB, 0xCD, 0xAB, 0xCD, 0xAB}));
    // Session handle 0 is never valid.
    EXPECT_EQ(f->C_GenerateRandom(0, a.data(), 5), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
