// The content cipher of an encrypted message and its parameters, checked
// before decryption: OpenSSL finds a cipher by the identifier the message
// names, whether or not it is one for content (a key-export cipher as the
// content cipher "decrypted" to nothing), checks the tag of AuthEnvelopedData
// only for an AEAD cipher, and hands the parameters to the gost engine's
// ciphers, which use what their own decoding gives without looking
// (parameters they cannot decode ended the process inside the engine).
#pragma once

#include <openssl/cms.h>

namespace Cms {

// For an EnvelopedData or AuthEnvelopedData: the content cipher must be
// one that senders encrypt content with and OpenSSL opens, and for
// AuthEnvelopedData one whose tag OpenSSL checks (AES and ARIA in GCM
// mode); otherwise OpensslException with CMS's "unsupported content
// encryption algorithm". For GOST 28147-89, and Magma or Kuznyechik in
// CTR-ACPKM mode (with or without OMAC), the parameters must be present and
// of the form that cipher reads: for GOST 28147-89 a SEQUENCE of an 8-byte
// IV and a parameter set, for the others a SEQUENCE of a UKM of 12 (Magma)
// or 16 (Kuznyechik) bytes; otherwise OpensslException with CMS's "cipher
// parameter initialisation error" (code 1, as the engine's own refusals of
// parameters give). Other content types pass unchecked; a message that
// passes leaves the error queue as it was found.
void checkContentCipher(CMS_ContentInfo* message);

}  // namespace Cms
