// CMS SignedData helpers of the core: the option tables that become CMS flags,
// the Base64 form in which messages come and go, and the signing steps that
// OpenSSL has no single call for (a signer over a hash given by the caller, a
// bare signature of a hash, a signer added to a message that already exists).
// TesmondCore::cmsSign (Cms.cpp) puts the steps together; sign and verify
// read their options through the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <kl/openssl_ptr.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include "CoreOptions.h"

namespace Cms {

// One option of a CMS operation: its name, its value when the caller leaves
// it out, and the CMS flags that each value adds.
struct OptionFlags {
    const char* name;
    bool byDefault;
    unsigned int whenTrue;
    unsigned int whenFalse;
};

// The certificate categories (PKCS#11 CKA_CERTIFICATE_CATEGORY) under which
// certificate texts given to CMS operations are read: signer and extra
// certificates as "other", trusted ones as "certificate authority".
constexpr unsigned long otherCategory = 3;
constexpr unsigned long authorityCategory = 2;

// The flags of every row of the table for the caller's options.
template <std::size_t N>
unsigned int flagsOf(const std::map<std::string, bool>& options, const OptionFlags (&table)[N]) {
    unsigned int flags = 0;
    for (const OptionFlags& row : table)
        flags |= CoreOptions::value(options, row.name, row.byDefault) ? row.whenTrue : row.whenFalse;
    return flags;
}

// The DER of the message as Base64 text in lines of 64 characters, each ending
// with a newline. OpensslException when a BIO cannot be made or the encoding fails.
std::string toBase64(CMS_ContentInfo* message);

// A message from Base64 text, in lines of any length or none: white space
// anywhere is skipped and PEM armour lines are ignored, as in certificate
// texts; lines that are not Base64 before the message (MIME header lines) are
// passed over, and the first such line after it (a signature after "-- ")
// ends it. OpensslException with an ASN.1 error for text that holds no
// Base64, and when a BIO cannot be made or the message does not parse.
Openssl::Ptr<CMS_ContentInfo> fromBase64(const std::string& text);

// Completes a new signer over a hash the caller computed. With signed
// attributes (no CMS_NOATTR) they are the message digest (the hash), the
// content type of the message and the signing time, signed with the digest;
// without them the hash itself is signed.
void cmsHashSignFinal(CMS_ContentInfo* message, CMS_SignerInfo* signer, EVP_PKEY* key,
                      const std::vector<uint8_t>& hash, unsigned int flags, const EVP_MD* digest);

// Signs the hash bytes as they are with the key for the digest (RSA keys wrap
// them in a DigestInfo of that digest) into a buffer of at least the key's
// maximum signature size; signatureLength is set to the signature's length.
void evpSignHashFinal(const std::vector<uint8_t>& hash, unsigned char* signature, size_t* signatureLength,
                      EVP_PKEY* key, const EVP_MD* digest);

// Completes a signer added to an existing message: over data when it is not
// empty (a detached message), else over the content the message holds. The
// rest of the message (content, certificates, earlier signers) stays as it was.
void addSigner(CMS_ContentInfo* message, CMS_SignerInfo* signer, const std::vector<uint8_t>& data,
               EVP_PKEY* key, const EVP_MD* digest, unsigned int flags);

}  // namespace Cms
