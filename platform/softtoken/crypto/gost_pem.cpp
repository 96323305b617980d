// GOST key pairs as PEM in the form gost-engine reads and writes: a
// PrivateKeyInfo whose key is an OCTET STRING of d little-endian, and a
// SubjectPublicKeyInfo whose BIT STRING holds an OCTET STRING of x then y
// little-endian. The DER is built here by hand, so no GOST key object is made.
#include "internal.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace softtoken {
namespace crypto {

using namespace detail;

namespace {

using Bio = Owned<BIO, BIO_free_all>;

struct KeyAlgorithm {
    GostKind kind;
    Bytes algorithmOid;
    Bytes digestOid;
};

const KeyAlgorithm kAlgorithms[] = {
    // id-GostR3410-2001 with id-GostR3411-94-CryptoProParamSet
    {GostKind::G2001,
     {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13},
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}},
    // id-tc26-gost3410-12-256 with id-tc26-gost3411-12-256
    {GostKind::G2012_256,
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01},
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
    // id-tc26-gost3410-12-512 with id-tc26-gost3411-12-512
    {GostKind::G2012_512,
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02},
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}},
};

const KeyAlgorithm& keyAlgorithm(GostKind kind) {
    for (const KeyAlgorithm& a : kAlgorithms)
        if (a.kind == kind) return a;
    fail(CKR_ATTRIBUTE_VALUE_INVALID, "unknown GOST key kind");
}

Bytes tlv(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t len = content.size();
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        Bytes lenBytes;
        for (std::size_t l = len; l != 0; l >>= 8)
            lenBytes.insert(lenBytes.begin(), static_cast<unsigned char>(l & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | lenBytes.size()));
        out.insert(out.end(), lenBytes.begin(), lenBytes.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr unsigned char kSequence = 0x30, kOctetString = 0x04, kBitString = 0x03, kInteger = 0x02;

// AlgorithmIdentifier { key algorithm, SEQUENCE { parameter set, digest } }
Bytes algorithmIdentifier(GostKind kind, const Bytes& paramsOid) {
    const KeyAlgorithm& alg = keyAlgorithm(kind);
    return tlv(kSequence, concat({alg.algorithmOid, tlv(kSequence, concat({paramsOid, alg.digestOid}))}));
}

Bytes pem(const char* label, const Bytes& der) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    check(PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) > 0,
          "PEM_write_bio");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    Bytes out(data, data + len);
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return out;
}

}  // namespace

Bytes gostPrivateKeyPem(GostKind kind, const Bytes& paramsOid, const Bytes& privateValue) {
    const Openssl::ErrorMark guard;
    const GostParamSet& set = gostParamSet(kind, paramsOid);
    if (privateValue.size() != set.size)
        fail(CKR_ATTRIBUTE_VALUE_INVALID, "GOST private value has the wrong length");
    Bytes der = tlv(kSequence, concat({tlv(kInteger, {0x00}), algorithmIdentifier(kind, paramsOid),
                                       tlv(kOctetString, privateValue)}));
    Bytes out = pem("PRIVATE KEY", der);
    OPENSSL_cleanse(der.data(), der.size());
    return out;
}

Bytes gostPublicKeyPem(GostKind kind, const Bytes& paramsOid, const Bytes& publicValue) {
    const Openssl::ErrorMark guard;
    const GostParamSet& set = gostParamSet(kind, paramsOid);
    if (publicValue.size() != 2 * set.size)
        fail(CKR_ATTRIBUTE_VALUE_INVALID, "GOST public value has the wrong length");
    Bytes bits = concat({{0x00}, tlv(kOctetString, publicValue)});  // no unused bits
    return pem("PUBLIC KEY",
               tlv(kSequence, concat({algorithmIdentifier(kind, paramsOid), tlv(kBitString, bits)})));
}

}  // namespace crypto
}  // namespace softtoken
