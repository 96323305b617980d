// Memory BIOs: bytes handed to OpenSSL calls that read a BIO, output of calls
// that write one read back as a string, and OpenSSL's Base64 filter over
// either for messages that come and go as Base64 text.
#pragma once

#include <cstddef>
#include <string>

#include <kl/openssl_ptr.h>

namespace MemoryBio {

// A read-only memory BIO over bytes that outlive it. BadParamsException for
// more bytes than a BIO can take, OpensslException when it cannot be made.
Openssl::Ptr<BIO> over(const void* bytes, std::size_t size);

// An empty memory BIO to write into; OpensslException when it cannot be made.
Openssl::Ptr<BIO> empty();

// OpenSSL's Base64 filter in its default line mode (lines of 64 characters,
// each ending with a newline) pushed onto the BIO: the chain is freed as one,
// and BIO_next of it is the BIO. OpensslException when the filter cannot be made.
Openssl::Ptr<BIO> base64Over(Openssl::Ptr<BIO> bio);

// What was written into the memory BIO and has not been read from it.
std::string contents(BIO* memory);

}  // namespace MemoryBio
