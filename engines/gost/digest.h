// The engine's GOST R 34.11 digests, hashing in software or on the token.
#ifndef KLGOST_DIGEST_H
#define KLGOST_DIGEST_H

#include <openssl/evp.h>

extern "C" {

// Digest objects for NIDs 809, 982 and 983, built on first use (null when building fails).
const EVP_MD* kl_ge_digest_gost(void);
const EVP_MD* kl_ge_digest_gost2012_256(void);
const EVP_MD* kl_ge_digest_gost2012_512(void);
void kl_ge_digest_gost_destroy(void);
void kl_ge_digest_gost2012_256_destroy(void);
void kl_ge_digest_gost2012_512_destroy(void);
}

#endif
