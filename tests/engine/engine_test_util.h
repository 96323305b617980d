// Shared helpers of the klgost engine tests.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_ctl.h"

namespace kltest {

using Bytes = std::vector<unsigned char>;

struct EngineFree {
    void operator()(ENGINE* e) const { ENGINE_free(e); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EnginePtr = std::unique_ptr<ENGINE, EngineFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Binds klgost once in this process (as the token registry does) and answers a
// structural reference to it.
EnginePtr klgostEngine();
// The installed gost engine, initialised.
ENGINE* gost();

// Sets the engine's hash mode (0 software) and hands it session data (may be null).
void setHashType(long type);
void setSession(kl_ge_session_data* data);

// Digest of data through md with the given engine (null: OpenSSL's default for the NID).
Bytes digest(const EVP_MD* md, ENGINE* impl, const Bytes& data);

Bytes bytesOf(const std::string& text);
std::string hexOf(const Bytes& bytes);

// A GOST key pair made in software (811, 979 or 980) with a parameter set of gost-engine.
PkeyPtr softwareKey(int nid);

}  // namespace kltest
