// Key and key ASN.1 methods of the klgost engine: copies of gost-engine's, with
// signing, decryption and the key free function of the GOST R 34.10 keys replaced.
#ifndef KLGOST_GOST_METHODS_H
#define KLGOST_GOST_METHODS_H

#include <openssl/evp.h>

#include <cstddef>

extern "C" {

// Builds the key method of one NID (811, 815, 976, 979, 980); 1 or 0.
int register_pmeth_gost(int nid, EVP_PKEY_METHOD** pmeth, int flags);
// Builds the key ASN.1 method of one NID under the given names; 1 or 0.
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemstr, const char* info);
// Free function of the key ASN.1 methods of 811, 979 and 980.
void pkey_free_gost_ec(EVP_PKEY* key);

// The replaced functions (sign.cpp, vko.cpp).
int kl_ge_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
               size_t tbslen);
int kl_ge_vko(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen);
}

namespace klgost {

using PkeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// gost-engine's own signing and decryption of a GOST R 34.10 key NID, or null.
PkeyOperation softwareSign(int nid);
PkeyOperation softwareDecrypt(int nid);

}  // namespace klgost

#endif
