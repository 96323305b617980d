// A stack that OpenSSL cannot make, or a push it cannot complete (out of
// memory), raises OpensslException; a failed push still frees the element.
// OpenSSL's allocator can only be replaced before its first allocation, hence
// a test program of its own with its own main.
#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "Util.h"

namespace {

bool failAllocations = false;
int freedCertificates = 0;

void* testMalloc(size_t size, const char*, int) {
    return failAllocations ? nullptr : std::malloc(size);
}

void* testRealloc(void* p, size_t size, const char*, int) {
    return failAllocations ? nullptr : std::realloc(p, size);
}

void testFree(void* p, const char*, int) {
    std::free(p);
}

void countingFree(X509* certificate) {
    ++freedCertificates;
    X509_free(certificate);
}

TEST(OpensslStack, FailedPushFreesTheElement) {
    Openssl::Stack<X509> stack(countingFree);
    X509* certificate = X509_new();
    ASSERT_NE(certificate, nullptr);
    OpensslException warmUp(0);  // builds the error mapping before allocations fail

    failAllocations = true;
    bool raised = false;
    try {
        stack.push(certificate);
    } catch (const OpensslException&) {
        raised = true;
    }
    failAllocations = false;

    EXPECT_TRUE(raised);
    EXPECT_EQ(freedCertificates, 1);
    EXPECT_EQ(OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(stack.get())), 0);
}

TEST(OpensslStack, FailedConstructionRaises) {
    OpensslException warmUp(0);
    failAllocations = true;
    bool raised = false;
    try {
        Openssl::Stack<X509> stack(X509_free);
    } catch (const OpensslException&) {
        raised = true;
    }
    failAllocations = false;
    EXPECT_TRUE(raised);
}

}  // namespace

int main(int argc, char** argv) {
    if (!CRYPTO_set_mem_functions(testMalloc, testRealloc, testFree)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
