// Allocation helpers of the token library: zero-filled records from OpenSSL's
// allocator and trimmed copies of the blank-padded texts of PKCS#11.

#include "libp11-int.h"

extern "C" {

void* pkcs11_malloc(size_t size) {
    return OPENSSL_zalloc(size);
}

char* pkcs11_strdup(const char* s, size_t len) {
    while (len > 0 && s[len - 1] == ' ') --len;
    char* copy = static_cast<char*>(OPENSSL_malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

}  // extern "C"

bool pkcs11_is_vendor_token(const PKCS11_TOKEN* token) {
    return token != nullptr && token->manufacturer != nullptr &&
           std::strcmp(token->manufacturer, KL_TOKEN_MANUFACTURER) == 0;
}
