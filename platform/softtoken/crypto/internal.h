// Shared pieces of the cryptography layer: RAII holders for OpenSSL objects,
// the private gost engine and the GOST parameter tables. Every entry point
// opens an Openssl::ErrorMark, so that whatever OpenSSL queues during the call
// is dropped again: the caller's error queue looks as it did before the call,
// on success and on throw.
#pragma once

#include "st_crypto.h"

#include <klpkcs11.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <kl/openssl_error_mark.h>

#include <cstddef>
#include <memory>
#include <string>

namespace softtoken {
namespace crypto {
namespace detail {

template <typename T, void (*Free)(T*)>
struct OsslFree {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, OsslFree<T, Free>>;

using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using Bn = Owned<BIGNUM, BN_clear_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_clear_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

[[noreturn]] inline void fail(unsigned long rv, const std::string& what) {
    throw CryptoError(rv, what);
}
// An OpenSSL call that can only fail for lack of memory or an internal fault.
inline void check(bool ok, const char* what) {
    if (!ok) fail(CKR_FUNCTION_FAILED, std::string("OpenSSL failure: ") + what);
}

// The gost engine, loaded privately once per process (functional reference
// kept for the life of the process; never made a default).
ENGINE* gostEngine();

// ---- GOST R 34.10 parameter sets ----

struct GostCurveData {
    const char* p;
    const char* a;
    const char* b;
    const char* q;
    const char* x;
    const char* y;
};

struct GostParamSet {
    const char* name;          // the parameter set's short name as the token lists it
    const unsigned char* oid;  // DER with tag and length
    std::size_t oidLen;
    std::size_t size;  // bytes of p and q: 32 or 64
    const GostCurveData* curve;
    int nid;  // OpenSSL's NID of the OID
};

// Every parameter set the token knows, in table order.
const GostParamSet* gostParamSets(std::size_t* count);
// The set named by oidDer that fits kind; throws CKR_ATTRIBUTE_VALUE_INVALID otherwise.
const GostParamSet& gostParamSet(GostKind kind, const Bytes& oidDer);

// A parameter set's curve as an OpenSSL group (generator and order set, cofactor 1).
struct GostCurve {
    const GostParamSet* params;
    Group group;
    Bn order;
};
GostCurve gostCurve(const GostParamSet& params, BN_CTX* ctx);

Bn bnFromHex(const char* hex);

// ---- GOST 28147-89 ----

// S-box sets by the DER of their OID; empty means CryptoPro-A. Unknown
// throws CKR_MECHANISM_PARAM_INVALID.
struct Gost28147Sbox;
const Gost28147Sbox& gost28147Sbox(const Bytes& cipherParamsOid);

}  // namespace detail
}  // namespace crypto
}  // namespace softtoken
