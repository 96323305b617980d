// GOST object identifiers the token knows, as the DER stored in attributes.
#pragma once

#include "common.h"

#include <st_crypto.h>

namespace softtoken {

// Digest parameter sets (CKA_GOSTR3411_PARAMS).
extern const Bytes kOidHash94;      // 1.2.643.2.2.30.1 (CryptoPro parameters)
extern const Bytes kOidHash12_256;  // 1.2.643.7.1.1.2.2
extern const Bytes kOidHash12_512;  // 1.2.643.7.1.1.2.3
// Cipher parameter sets (CKA_GOST28147_PARAMS).
extern const Bytes kOidCipherCryptoProA;  // 1.2.643.2.2.31.1
extern const Bytes kOidCipherTc26Z;       // 1.2.643.7.1.2.5.1.1

// Signature-key parameter sets (CKA_GOSTR3410_PARAMS).
struct GostParamSet {
    const char* name;  // "A", "B", "C", "XA", "XB"; 512-bit "A", "B"
    unsigned bits;     // 256 or 512
    Bytes oid;
};
const std::vector<GostParamSet>& gostParamSets();
const GostParamSet* findParamSet(const Bytes& oid);

// The kind of a GOST key from its key type and digest parameters
// (CKR_KEY_TYPE_INCONSISTENT for keys that are not GOST keys).
crypto::GostKind gostKindOf(CK_KEY_TYPE type, const Bytes& hashOid);

// Algorithm identifier OIDs of key kinds, for exported keys.
Bytes keyAlgorithmOid(crypto::GostKind kind);

}  // namespace softtoken
