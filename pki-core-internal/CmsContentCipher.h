// The content-encryption parameters of an encrypted message, checked before
// decryption hands them to a GOST content cipher: the gost engine's ciphers
// use what their own decoding of the parameters gives without looking, so
// parameters they cannot decode end the process inside the engine.
#pragma once

#include <openssl/cms.h>

namespace Cms {

// For an EnvelopedData or AuthEnvelopedData whose content cipher is GOST
// 28147-89, or Magma or Kuznyechik in CTR-ACPKM mode (with or without OMAC),
// the parameters must be present and of the form that cipher reads: for GOST
// 28147-89 a SEQUENCE of an 8-byte IV and a parameter set, for the others a
// SEQUENCE of a UKM of 12 (Magma) or 16 (Kuznyechik) bytes. Otherwise
// OpensslException with CMS's "cipher parameter initialisation error" (code
// 1, as the engine's own refusals of parameters give). Other content types and
// ciphers pass unchecked; a message that passes leaves the error queue as
// it was found.
void checkContentCipherParameters(CMS_ContentInfo* message);

}  // namespace Cms
