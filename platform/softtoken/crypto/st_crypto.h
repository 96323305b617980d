// Cryptography of the software token: GOST R 34.10/34.11, GOST 28147-89 key
// unwrap, RSA and random bytes over plain byte strings. Nothing here knows
// PKCS#11 objects or sessions; failures throw CryptoError with the CK_RV the
// token front end should return.
//
// GOST work never goes through the host process's default OpenSSL engine: the
// gost engine is loaded privately and passed explicitly, or the arithmetic is
// done here over OpenSSL's EC and BIGNUM primitives. Every entry point leaves
// the caller's OpenSSL error queue as it found it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace softtoken {
namespace crypto {

using Bytes = std::vector<unsigned char>;

// Carries the PKCS#11 return value for the failure (e.g. CKR_MECHANISM_PARAM_INVALID).
class CryptoError : public std::runtime_error {
public:
    CryptoError(unsigned long rv, const std::string& what)
        : std::runtime_error(what)
        , rv_(rv) {}
    unsigned long rv() const { return rv_; }

private:
    unsigned long rv_;
};

// GOST R 34.10 key sizes.
enum class GostKind { G2001, G2012_256, G2012_512 };

// A GOST signature-key parameter set, named by the DER of its OID as stored in
// CKA_GOSTR3410_PARAMS (06 len ...). Throws CKR_ATTRIBUTE_VALUE_INVALID for an
// OID the token does not know or that does not fit the kind.
// Known: 1.2.643.2.2.35.1/.2/.3, 1.2.643.2.2.36.0/.1 (256-bit), 1.2.643.7.1.2.1.2.1/.2 (512-bit).
struct GostKeyPair {
    Bytes privateValue;  // d, little-endian, 32 or 64 bytes
    Bytes publicValue;   // x then y, each little-endian: 64 or 128 bytes (CKA_VALUE of the public key)
};
GostKeyPair gostGenerate(GostKind kind, const Bytes& paramsOid);

// Raw GOST R 34.10 signature over a hash given as bytes (32 or 64 bytes, read
// as gost-engine reads the digest it signs). Result: s then r, each
// big-endian, 64 or 128 bytes: what gost-engine verifies.
// A private value of the wrong length or outside [1, q-1] throws
// CKR_ATTRIBUTE_VALUE_INVALID, a hash of the wrong length CKR_DATA_LEN_RANGE.
// gostVerify: a public value off the curve throws CKR_ATTRIBUTE_VALUE_INVALID;
// a signature of the wrong length or out of range is simply false.
Bytes gostSign(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue, const Bytes& hash);
bool gostVerify(GostKind kind, const Bytes& paramsOid, const Bytes& publicValue, const Bytes& hash,
                const Bytes& signature);

// A GOST key pair as PEM text in gost-engine's formats (what `openssl pkey
// -engine gost` reads): PrivateKeyInfo ("PRIVATE KEY") and
// SubjectPublicKeyInfo ("PUBLIC KEY"). Values as in GostKeyPair. Bad
// lengths or parameter sets throw CKR_ATTRIBUTE_VALUE_INVALID. The private
// form holds the key in clear: for test tools only.
Bytes gostPrivateKeyPem(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue);
Bytes gostPublicKeyPem(GostKind kind, const Bytes& paramsOid, const Bytes& publicValue);

// VKO: the shared key of our private key and the peer public value (x then y,
// little-endian, 64 or 128 bytes) with an 8-byte UKM (all-zero UKM refused with
// CKR_MECHANISM_PARAM_INVALID). 2001 keys: VKO GOST R 34.10-2001 (GOST R
// 34.11-94 hash, 32 bytes); 2012 keys: VKO GOST R 34.10-2012 with a 256-bit
// result. Equal to what `openssl pkeyutl -derive -engine gost` gives with the
// same UKM. A peer value of the wrong length or off the curve, or a UKM that
// is not 8 bytes, throws CKR_MECHANISM_PARAM_INVALID.
Bytes gostVko(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue, const Bytes& peerPublic,
              const Bytes& ukm);

// CryptoPro KEK diversification (RFC 4357, 6.5) of a 32-byte KEK with an 8-byte UKM.
// The cipher parameters name the S-boxes as for gost28147Unwrap (empty means
// CryptoPro-A). Wrong KEK length: CKR_KEY_SIZE_RANGE; wrong UKM length or an
// unknown parameter set: CKR_MECHANISM_PARAM_INVALID.
Bytes kekDiversify(const Bytes& kek, const Bytes& ukm, const Bytes& cipherParamsOid);

// GOST 28147-89 key unwrap (RFC 4357, 6.2): wrapped = 32-byte encrypted key +
// 4-byte MAC; the UKM is 8 bytes. Cipher parameters by OID DER (CryptoPro-A
// 1.2.643.2.2.31.1 or tc26 Z 1.2.643.7.1.2.5.1.1; empty means CryptoPro-A).
// A bad MAC or length throws CKR_WRAPPED_KEY_INVALID; other errors as for
// kekDiversify. Wrap returns the 36 bytes (encrypted key, then MAC).
Bytes gost28147Unwrap(const Bytes& kek, const Bytes& ukm, const Bytes& wrapped, const Bytes& cipherParamsOid);
Bytes gost28147Wrap(const Bytes& kek, const Bytes& ukm, const Bytes& key, const Bytes& cipherParamsOid);

// Incremental digests equal to gost-engine's md_gost94 (CryptoPro parameters),
// md_gost12_256 and md_gost12_512, plus SHA-1/SHA-256/SHA-512/MD5 for RSA.
enum class DigestKind { Gost94, Gost12_256, Gost12_512, Sha1, Sha256, Sha512, Md5 };
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const unsigned char* data, size_t len);
    Bytes final();
    size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
Bytes digest(DigestKind kind, const Bytes& data);

// RSA with public exponent 65537, 512 to 16384 bits (else CKR_KEY_SIZE_RANGE).
// A private DER that cannot be read throws CKR_ATTRIBUTE_VALUE_INVALID; data
// too long for the modulus CKR_DATA_LEN_RANGE; a ciphertext whose length is
// not the modulus length CKR_ENCRYPTED_DATA_LEN_RANGE.
struct RsaKeyPair {
    Bytes modulus;         // big-endian
    Bytes publicExponent;  // big-endian
    Bytes privateDer;      // PKCS#1 RSAPrivateKey DER, kept inside the token store
};
RsaKeyPair rsaGenerate(unsigned long bits);
// PKCS#1 v1.5 type 1 padding of the given bytes (a DigestInfo) and the private operation.
Bytes rsaSignPkcs1(const Bytes& privateDer, const Bytes& data);
// PKCS#1 v1.5 type 2 decryption; bad padding throws CKR_ENCRYPTED_DATA_INVALID.
Bytes rsaDecryptPkcs1(const Bytes& privateDer, const Bytes& cipher);
bool rsaVerifyPkcs1(const Bytes& modulus, const Bytes& publicExponent, const Bytes& data,
                    const Bytes& signature);

Bytes randomBytes(size_t count);

}  // namespace crypto
}  // namespace softtoken
