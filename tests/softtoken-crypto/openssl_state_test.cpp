// What the layer promises the host process: the caller's OpenSSL error queue
// is left as found, on success and on failure, and calls from several threads
// at once (including the first, which loads the gost engine) work.
#include "cli.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

const Bytes kParamsA = unhex("06072a850302022301");

TEST(OpenSslState, ErrorQueueIsLeftAsFound) {
  const GostKeyPair key = gostGenerate(GostKind::G2001, kParamsA);
  const std::function<void()> calls[] = {
      [] { digest(DigestKind::Gost94, bytesOf("abc")); },
      [&] { gostSign(GostKind::G2001, kParamsA, key.privateValue, Bytes(32, 1)); },
      [&] { gostVko(GostKind::G2001, kParamsA, key.privateValue, key.publicValue, Bytes(8, 1)); },
      [] { gostSign(GostKind::G2001, unhex("0601"), Bytes(32, 1), Bytes(32, 1)); },
      [&] { gostVko(GostKind::G2001, kParamsA, key.privateValue, Bytes(64, 7), Bytes(8, 1)); },
      [] { gost28147Unwrap(Bytes(32, 1), Bytes(8, 1), Bytes(36, 1), {}); },
      [] { rsaSignPkcs1(Bytes(40, 0x30), Bytes(20, 1)); },
      [] { rsaDecryptPkcs1(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(128, 1)); },
      [] { rsaVerifyPkcs1(Bytes{0x00}, Bytes{0x03}, Bytes(20, 1), Bytes(1, 1)); },
      [&] { gostPrivateKeyPem(GostKind::G2001, kParamsA, key.privateValue); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 42, "caller's own error");
    try {
      calls[i]();
    } catch (const CryptoError&) {
    }
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42) << "call " << i;
    EXPECT_EQ(ERR_get_error(), 0ul) << "call " << i << " left errors behind";
  }
}

TEST(OpenSslState, ConcurrentCallsFromManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      try {
        for (int i = 0; i < 5; ++i) {
          const GostKind kind = t % 2 ? GostKind::G2012_256 : GostKind::G2001;
          const GostKeyPair key = gostGenerate(kind, kParamsA);
          const Bytes h = digest(kind == GostKind::G2001 ? DigestKind::Gost94 : DigestKind::Gost12_256,
                                 bytesOf("thread " + std::to_string(t)));
          if (!gostVerify(kind, kParamsA, key.publicValue, h, gostSign(kind, kParamsA, key.privateValue, h)))
            ++failures;
        }
      } catch (const CryptoError&) {
        ++failures;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
