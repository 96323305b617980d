// Run-time access to the installed gost engine, whose methods klgost copies
// and offers under its own engine.
#ifndef KLGOST_GOST_BACKEND_H
#define KLGOST_GOST_BACKEND_H

#include <openssl/engine.h>

namespace klgost {

// Loads the "gost" engine once and keeps a functional reference; true when available.
bool gostLoad();
// Drops the reference taken by gostLoad.
void gostRelease();
// The loaded gost engine, or null.
ENGINE* gostEngine();

// gost-engine's own objects by NID, or null when it has none.
const EVP_MD* gostDigest(int nid);
const EVP_CIPHER* gostCipher(int nid);
EVP_PKEY_METHOD* gostPkeyMethod(int nid);
EVP_PKEY_ASN1_METHOD* gostAsn1Method(int nid);
// Hands a control command to gost-engine's control function.
int gostControl(int cmd, long i, void* p, void (*f)(void));

}  // namespace klgost

#endif
