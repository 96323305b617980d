// What the layer promises the host process: the host's default engine for
// GOST algorithms is never used, the caller's OpenSSL error queue is left as
// found, on success and on failure, and calls from several threads at once
// (including the first, which loads the gost engine) work.
#include "cli.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// DER OID of parameter set A, used here for both G2001 and G2012_256 keys.
const Bytes kParamsA = fromHex("06072a850302022301");

// A host engine whose GOST R 34.11-2012 (256) digest gives all zeros.
int zeroInit(EVP_MD_CTX*) {
    return 1;
}
int zeroUpdate(EVP_MD_CTX*, const void*, size_t) {
    return 1;
}
int zeroFinal(EVP_MD_CTX*, unsigned char* out) {
    // Ignores all input and always yields 32 zero bytes.
    std::fill(out, out + 32, 0);
    return 1;
}
EVP_MD* zeroDigest() {
    // Built once on the first call and never freed; a function-local static is initialised once
    // even under concurrent calls.
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_meth_new(NID_id_GostR3411_2012_256, NID_undef);
        EVP_MD_meth_set_result_size(m, 32);
        EVP_MD_meth_set_input_blocksize(m, 64);
        EVP_MD_meth_set_init(m, zeroInit);
        EVP_MD_meth_set_update(m, zeroUpdate);
        EVP_MD_meth_set_final(m, zeroFinal);
        return m;
    }();
    return md;
}
// The ENGINE digest callback protocol: with md null it reports its NID list and returns the count
// (1 here); otherwise it returns 1 if it supplied a method for nid, 0 if not.
int hostDigests(ENGINE*, const EVP_MD** md, const int** nids, int nid) {
    static const int list[] = {NID_id_GostR3411_2012_256};
    if (md == nullptr) {
        *nids = list;
        return 1;
    }
    *md = nid == NID_id_GostR3411_2012_256 ? zeroDigest() : nullptr;
    return *md != nullptr;
}

TEST(OpenSslState, HostDefaultEngineIsNotUsed) {
    ENGINE* host = ENGINE_new();
    // Short-circuits at the first failing step. ENGINE_set_default_digests makes this engine the
    // process-wide default for its one NID.
    ASSERT_TRUE(host != nullptr && ENGINE_set_id(host, "sttest-host") &&
                ENGINE_set_digests(host, hostDigests) && ENGINE_init(host) &&
                ENGINE_set_default_digests(host));
    // ENGINE_get_digest_engine returns a functional reference, released by ENGINE_finish right
    // after.
    ENGINE* chosen = ENGINE_get_digest_engine(NID_id_GostR3411_2012_256);
    ASSERT_EQ(chosen, host) << "the host engine is the default";
    ENGINE_finish(chosen);

    // The expected value is not all zeros, so the layer's digest did not go through the host's
    // zero digest.
    EXPECT_EQ(toHex(digest(DigestKind::Gost12_256,
                           bytesOf("012345678901234567890123456789012345678901234567890123456789012"))),
              "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    // VKO hashes with that digest too: both sides still agree on a non-zero key.
    const GostKeyPair a = gostGenerate(GostKind::G2012_256, kParamsA),
                      b = gostGenerate(GostKind::G2012_256, kParamsA);
    const Bytes kab = gostVko(GostKind::G2012_256, kParamsA, a.privateValue, b.publicValue, Bytes(8, 1));
    // Sixty-four '0' characters are the hex form of a 32-byte all-zero key.
    EXPECT_NE(toHex(kab), std::string(64, '0'));
    EXPECT_EQ(toHex(gostVko(GostKind::G2012_256, kParamsA, b.privateValue, a.publicValue, Bytes(8, 1))),
              toHex(kab));

    // Unregistering first stops it from remaining the default. ENGINE_finish drops the reference
    // from ENGINE_init, and ENGINE_free drops the one from ENGINE_new.
    ENGINE_unregister_digests(host);
    ENGINE_finish(host);
    ENGINE_free(host);
}

TEST(OpenSslState, ErrorQueueIsLeftAsFound) {
    const GostKeyPair key = gostGenerate(GostKind::G2001, kParamsA);
    // The list mixes calls expected to succeed with calls given an unknown OID, an off-curve
    // point, an empty parameter set or unreadable DER.
    const std::function<void()> calls[] = {
        [] { digest(DigestKind::Gost94, bytesOf("abc")); },
        [&] { gostSign(GostKind::G2001, kParamsA, key.privateValue, Bytes(32, 1)); },
        [&] { gostVko(GostKind::G2001, kParamsA, key.privateValue, key.publicValue, Bytes(8, 1)); },
        [] { gostSign(GostKind::G2001, fromHex("0601"), Bytes(32, 1), Bytes(32, 1)); },
        [&] { gostVko(GostKind::G2001, kParamsA, key.privateValue, Bytes(64, 7), Bytes(8, 1)); },
        [] { gost28147Unwrap(Bytes(32, 1), Bytes(8, 1), Bytes(36, 1), {}); },
        [] { rsaSignPkcs1(Bytes(40, 0x30), Bytes(20, 1)); },
        [] {
            rsaDecryptPkcs1(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(128, 1));
        },
        [] { rsaVerifyPkcs1(Bytes{0x00}, Bytes{0x03}, Bytes(20, 1), Bytes(1, 1)); },
        [&] { gostPrivateKeyPem(GostKind::G2001, kParamsA, key.privateValue); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        ERR_clear_error();
        // Seeds the queue with exactly one caller entry, reason 42.
        ERR_raise_data(ERR_LIB_USER, 42, "caller's own error");
        try {
            calls[i]();
        } catch (const CryptoError&) {}
        // The first entry must still be the caller's, and nothing may follow it: the layer neither
        // removed entries nor added its own.
        EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42) << "call " << i;
        EXPECT_EQ(ERR_get_error(), 0ul) << "call " << i << " left errors behind";
    }
}

// Eight threads run five rounds each, so their first calls overlap with the layer's first use.
TEST(OpenSslState, ConcurrentCallsFromManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            try {
                for (int i = 0; i < 5; ++i) {
                    // Odd-numbered threads use G2012_256 and even ones G2001, so both kinds run at
                    // the same time.
                    const GostKind kind = t % 2 ? GostKind::G2012_256 : GostKind::G2001;
                    const GostKeyPair key = gostGenerate(kind, kParamsA);
                    const Bytes h =
                        digest(kind == GostKind::G2001 ? DigestKind::Gost94 : DigestKind::Gost12_256,
                               bytesOf("thread " + std::to_string(t)));
                    if (!gostVerify(kind, kParamsA, key.publicValue, h,
                                    gostSign(kind, kParamsA, key.privateValue, h)))
                        ++failures;
                }
            } catch (const CryptoError&) {
                // Counted rather than rethrown: an exception leaving a std::thread function calls
                // std::terminate.
                ++failures;
            }
        });
    }
    // All threads must finish before failures is read.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
