// Openssl::Stack ownership and the two scope guards.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <openssl/x509.h>

#include "Util.h"

namespace {

// Shared count of countingFree calls; each test that reads it sets it to zero first.
int freedCertificates = 0;

// Free function handed to the stack, so the test sees how many elements the stack released.
void countingFree(X509* certificate) {
    ++freedCertificates;
    X509_free(certificate);
}

TEST(OpensslStack, OwnsEveryPushedElement) {
    freedCertificates = 0;
    {
        // The stack frees nothing while it lives and frees each pushed element with countingFree
        // when it is destroyed, so the count is 0 inside the block and 2 after it.
        Openssl::Stack<X509> stack(countingFree);
        EXPECT_EQ(sk_X509_num(stack.get()), 0);
        // push returns the element count after the push: 1, then 2.
        EXPECT_EQ(stack.push(X509_new()), 1);
        EXPECT_EQ(stack.push(X509_new()), 2);
        EXPECT_EQ(sk_X509_num(stack.get()), 2);
        EXPECT_EQ(freedCertificates, 0);
    }
    EXPECT_EQ(freedCertificates, 2);
}

TEST(OpensslStack, HoldsExtensionsAndPolicies) {
    Openssl::Stack<X509_EXTENSION> extensions(X509_EXTENSION_free);
    EXPECT_EQ(extensions.push(X509_EXTENSION_new()), 1);
    Openssl::Stack<POLICYINFO> policies(POLICYINFO_free);
    EXPECT_EQ(policies.push(POLICYINFO_new()), 1);
    EXPECT_EQ(sk_POLICYINFO_num(policies.get()), 1);
}

// One exit path for the guards and how many times each guard's action must run on it.
struct GuardCase {
    const char* name;
    bool leaveByException;
    int expectedExitRuns;
    int expectedFailRuns;
};

TEST(ScopeGuards, RunOnTheRightExits) {
    const GuardCase cases[] = {
        {"normal exit", false, 1, 0},
        {"exception", true, 1, 1},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        int exitRuns = 0;
        int failRuns = 0;
        try {
            // The guards are declared inside the try, so they are destroyed during the throw,
            // before the catch, and the counts are read only once both have run.
            ScopeExit onExit([&] { ++exitRuns; });
            ScopeFail onFail([&] { ++failRuns; });
            if (c.leaveByException) throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(exitRuns, c.expectedExitRuns);
        EXPECT_EQ(failRuns, c.expectedFailRuns);
    }
}

// Made while another exception unwinds the stack: a ScopeFail there runs only
// when its own scope is left by a further exception.
struct UnwindProbe {
    bool innerThrows;
    int* failRuns;
    ~UnwindProbe() {
        try {
            ScopeFail onFail([this] { ++*failRuns; });
            if (innerThrows) throw std::logic_error("inner");
        } catch (const std::logic_error&) {}
    }
};

TEST(ScopeGuards, ScopeFailDuringUnwinding) {
    // With innerThrows false, the probe's ScopeFail is left normally while the outer exception
    // unwinds, so it does not run: 0 runs, against 1 when the inner throw leaves its scope.
    for (bool innerThrows : {false, true}) {
        SCOPED_TRACE(innerThrows);
        int failRuns = 0;
        try {
            UnwindProbe probe{innerThrows, &failRuns};
            throw std::runtime_error("outer");
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(failRuns, innerThrows ? 1 : 0);
    }
}

TEST(ScopeGuards, FailingCleanUpIsReportedNotRaised) {
    const struct {
        const char* name;
        void (*action)();
        const char* report;
    } cases[] = {
        {"standard", [] { throw std::runtime_error("free failed"); }, "free failed\n"},
        {"other", [] { throw 42; }, "An error occured in scope guard\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // A throwing action must not escape the guard's destructor.
        EXPECT_NO_THROW({ ScopeExit guard(c.action); });
        EXPECT_NO_THROW({
            try {
                ScopeFail guard(c.action);
                throw std::runtime_error("leave");
            } catch (const std::runtime_error&) {}
        });
        // Each case runs two guards, so the report appears twice: the exception's message for a
        // std::exception, and the fixed text otherwise.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.report) + c.report);
    }
}

}  // namespace
