/*
 * Makes and reads OpenSSL memory BIOs, turning each failed allocation into an exception;
 * base64Over takes ownership of the BIO it wraps, so the caller keeps only the filter it returns.
 */
#include "MemoryBio.h"

#include <climits>

#include "Exception.h"

namespace MemoryBio {

Openssl::Ptr<BIO> over(const void* bytes, std::size_t size) {
    // BIO_new_mem_buf takes an int length, so a larger size could not be passed on intact.
    if (size > static_cast<std::size_t>(INT_MAX)) BOOST_THROW_EXCEPTION(BadParamsException("Data too long"));
    // OpenSSL refuses a null pointer even for no bytes.
    static const char none = 0;
    Openssl::Ptr<BIO> bio(BIO_new_mem_buf(size > 0 ? bytes : &none, static_cast<int>(size)));
    if (!bio) raiseOpensslError();
    return bio;
}

Openssl::Ptr<BIO> empty() {
    Openssl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio) raiseOpensslError();
    return bio;
}

Openssl::Ptr<BIO> base64Over(Openssl::Ptr<BIO> bio) {
    Openssl::Ptr<BIO> filter(BIO_new(BIO_f_base64()));
    if (!filter) raiseOpensslError();
    // release() hands the BIO to the chain, so freeing the filter frees both.
    BIO_push(filter.get(), bio.release());
    return filter;
}

std::string contents(BIO* memory) {
    char* bytes = nullptr;
    // Reads the buffer in place; a length of zero or less gives an empty string.
    const long length = BIO_get_mem_data(memory, &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace MemoryBio
