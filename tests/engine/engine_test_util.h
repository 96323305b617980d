// Shared helpers of the klgost engine tests.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <kl/openssl_ptr.h>

#include "engine_ctl.h"

namespace kltest {

using Bytes = std::vector<unsigned char>;

// Binds klgost once in this process (as the token registry does) and answers a
// structural reference to it.
Openssl::Ptr<ENGINE> klgostEngine();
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
Openssl::Ptr<EVP_PKEY> softwareKey(int nid);

}  // namespace kltest
