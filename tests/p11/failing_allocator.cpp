/*
 * Replaces OpenSSL's allocator with hooks that return null while failAllocations is set, and
 * supplies main and the error-queue helpers.
 */
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace p11test {

bool failAllocations = false;

std::pair<int, int> takeError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    return {ERR_GET_LIB(e), ERR_GET_REASON(e)};
}

std::pair<int, int> tokenError(int reason) {
    return {get_libp11_lib_error_code(), reason};
}

void warmUp() {
    get_libp11_lib_error_code();
    // Queuing one entry sets up this thread's error state while allocation still works.
    P11err(PKCS11_F_GENERATE_KEY, PKCS11_MEM_ERROR);
    ERR_clear_error();
}

}  // namespace p11test

namespace {

void* testMalloc(size_t size, const char*, int) {
    return p11test::failAllocations ? nullptr : std::malloc(size);
}

void* testRealloc(void* p, size_t size, const char*, int) {
    return p11test::failAllocations ? nullptr : std::realloc(p, size);
}

void testFree(void* p, const char*, int) {
    std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
    // This must run before anything allocates through OpenSSL; a refused hook set exits with 1.
    if (!CRYPTO_set_mem_functions(testMalloc, testRealloc, testFree)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
