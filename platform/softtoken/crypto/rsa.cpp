// RSA through OpenSSL's provider implementation (RSA is not a GOST algorithm,
// so the gost engine plays no part). Keys are kept as PKCS#1 RSAPrivateKey DER.
#include "internal.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace softtoken {
namespace crypto {

using namespace detail;

namespace {

using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

// rsaGenerate throws CKR_KEY_SIZE_RANGE for any size outside this range, inclusive at both ends.
constexpr unsigned long kMinBits = 512;
constexpr unsigned long kMaxBits = 16384;

// Returns the parameter as minimal big-endian bytes, with no leading zero. Bn takes ownership of
// the BIGNUM OpenSSL allocated, so it is cleared and freed.
Bytes bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &raw) == 1, "EVP_PKEY_get_bn_param");
    Bn bn(raw);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

Pkey loadPrivate(const Bytes& der) {
    const unsigned char* p = der.data();
    Pkey key(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()), nullptr, nullptr));
    // The DER must be consumed to its last byte; trailing data counts as unreadable.
    if (key == nullptr || p != der.data() + der.size())
        fail(CKR_ATTRIBUTE_VALUE_INVALID, "stored RSA private key cannot be read");
    return key;
}

Pkey loadPublic(const Bytes& modulus, const Bytes& exponent) {
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    check(n != nullptr && e != nullptr, "BN_bin2bn");
    ParamBld bld(OSSL_PARAM_BLD_new());
    check(bld != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
          "OSSL_PARAM_BLD");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    check(params != nullptr, "OSSL_PARAM_BLD_to_param");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    // A key the provider rejects is reported as a bad attribute rather than an internal failure.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        fail(CKR_ATTRIBUTE_VALUE_INVALID, "RSA public key is invalid");
    return Pkey(raw);
}

PkeyCtx operationCtx(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // Padding is set only after init, because the padding control needs a context with an
    // operation already chosen.
    check(ctx != nullptr && init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
          "RSA operation set-up");
    return ctx;
}

size_t modulusBytes(const EVP_PKEY* key) {
    // For RSA this is the modulus length in bytes, e.g. 256 for a 2048-bit key.
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

}  // namespace

RsaKeyPair rsaGenerate(unsigned long bits) {
    const Openssl::ErrorMark guard;
    if (bits < kMinBits || bits > kMaxBits) fail(CKR_KEY_SIZE_RANGE, "RSA key size out of range");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1,
          "RSA key generation set-up");
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_generate(ctx.get(), &raw) == 1, "EVP_PKEY_generate");
    Pkey key(raw);
    RsaKeyPair pair;
    pair.modulus = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    pair.publicExponent = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_PrivateKey allocates the buffer; for an RSA key it writes
    // PKCS#1 RSAPrivateKey. The copy is taken before the buffer is wiped and freed.
    const int len = i2d_PrivateKey(key.get(), &der);
    check(len > 0, "i2d_PrivateKey");
    pair.privateDer.assign(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return pair;
}

Bytes rsaSignPkcs1(const Bytes& privateDer, const Bytes& data) {
    const Openssl::ErrorMark guard;
    Pkey key = loadPrivate(privateDer);
    // Type 1 padding needs at least 11 bytes of overhead: a 2048-bit key signs at most 245 data
    // bytes.
    if (data.size() + 11 > modulusBytes(key.get()))
        fail(CKR_DATA_LEN_RANGE, "data too long for PKCS#1 v1.5 signing with this key");
    PkeyCtx ctx = operationCtx(key.get(), EVP_PKEY_sign_init);
    Bytes sig(modulusBytes(key.get()));
    size_t len = sig.size();
    check(EVP_PKEY_sign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1, "EVP_PKEY_sign");
    sig.resize(len);
    return sig;
}

Bytes rsaDecryptPkcs1(const Bytes& privateDer, const Bytes& cipher) {
    const Openssl::ErrorMark guard;
    Pkey key = loadPrivate(privateDer);
    // Checked before decryption so that a wrong length gets its own return value, not a padding
    // failure.
    if (cipher.size() != modulusBytes(key.get()))
        fail(CKR_ENCRYPTED_DATA_LEN_RANGE, "ciphertext length differs from the modulus length");
    PkeyCtx ctx = operationCtx(key.get(), EVP_PKEY_decrypt_init);
    Bytes plain(cipher.size());
    size_t len = plain.size();
    // Bad padding and any other decryption failure both map to CKR_ENCRYPTED_DATA_INVALID.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, cipher.data(), cipher.size()) != 1)
        fail(CKR_ENCRYPTED_DATA_INVALID, "RSA decryption failed");
    // len comes back as the recovered message length, shorter than the modulus.
    plain.resize(len);
    return plain;
}

bool rsaVerifyPkcs1(const Bytes& modulus, const Bytes& publicExponent, const Bytes& data,
                    const Bytes& signature) {
    const Openssl::ErrorMark guard;
    Pkey key = loadPublic(modulus, publicExponent);
    PkeyCtx ctx = operationCtx(key.get(), EVP_PKEY_verify_init);
    // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value on error;
    // everything but 1 is false, so nothing is thrown here.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace crypto
}  // namespace softtoken
