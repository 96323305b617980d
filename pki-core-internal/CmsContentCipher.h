// The content cipher of an encrypted message, its parameters and the form of
// its tag or MAC, checked before decryption: OpenSSL finds a cipher by the
// identifier the message names, whether or not it is one for content (a
// key-export cipher as the content cipher "decrypted" to nothing), checks the
// tag of AuthEnvelopedData only for an AEAD cipher and at whatever length the
// message gives it (a tag cut to one byte is forged in 256 tries), and hands
// the parameters and the MAC attribute to the gost engine's ciphers, which
// use what their own decoding gives without looking (parameters they cannot
// decode ended the process inside the engine) and refuse a MAC attribute
// they cannot use without saying why.
#pragma once

#include <openssl/cms.h>

namespace Cms {

// The unprotected attribute that carries the MAC of a message encrypted with
// Magma or Kuznyechik with OMAC, in dotted form.
inline constexpr char macAttributeOid[] = "1.2.643.7.1.0.6.1.1";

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
// parameters give). For AES and ARIA in GCM mode the parameters must be
// GCM's (a SEQUENCE of the nonce and the tag length, 12 when left out),
// otherwise the same refusal; the tag length must be 12 to 16 bytes and the
// message's MAC exactly that long, otherwise "invalid tag length". For
// Magma and Kuznyechik with OMAC the unprotected attributes must hold one
// MAC attribute (macAttributeOid) with one value, an OCTET STRING of 8
// (Magma) or 16 (Kuznyechik) bytes: none is "missing mac", anything else
// "invalid mac" (code 1, OpenSSL's provider texts). Other content types pass
// unchecked; a message that passes leaves the error queue as it was found.
void checkContentCipher(CMS_ContentInfo* message);

}  // namespace Cms
