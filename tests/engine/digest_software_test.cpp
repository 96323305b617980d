// Software mode of the engine's GOST R 34.11 digests: gost-engine's results byte for byte.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "digest.h"
#include "engine_test_util.h"

namespace {

using namespace kltest;

// One digest under test: its NID, the option name the openssl command line takes after a dash, and
// its output size in bytes, checked against EVP_MD_size and the length Final reports.
struct DigestCase {
    int nid;
    const char* cliName;
    size_t size;
};

// The 94 digest and the 256-bit 2012 digest both give 32 bytes; only the 512-bit variant gives 64.
const DigestCase kDigests[] = {
    {NID_id_GostR3411_94, "md_gost94", 32},
    {NID_id_GostR3411_2012_256, "md_gost12_256", 32},
    {NID_id_GostR3411_2012_512, "md_gost12_512", 64},
};

class SoftwareDigest : public ::testing::Test {
protected:
    // gost() must be non-null because most comparisons below take gost-engine's result as the
    // reference, so a missing gost engine stops the test at setup instead of failing each
    // expectation.
    void SetUp() override {
        engine_ = klgostEngine();
        ASSERT_NE(engine_, nullptr);
        ASSERT_NE(gost(), nullptr);
    }
    Openssl::Ptr<ENGINE> engine_;
};

// Deterministic test bytes, i * 7 + 3 truncated to a byte: index 0 gives 3, 1 gives 10, 36 gives
// 255 and 37 wraps to 6.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// With the engine as default the NID resolves to the engine's own method; the message is 63 bytes,
// one short of the 64-byte block, so it is hashed in a single padded final block.
TEST_F(SoftwareDigest, Gost2012TestVector) {
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    ASSERT_EQ(md, kl_ge_digest_gost2012_256());
    EXPECT_EQ(hexOf(digest(md, nullptr,
                           bytesOf("012345678901234567890123456789012345678901234567890123456789012"))),
              "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
}

// Lengths around the block sizes, fed in chunks of several sizes.
TEST_F(SoftwareDigest, MatchesGostEngineForLengthsAndChunks) {
    // Nine lengths by four chunk sizes gives 36 streams per digest, each hashed in pieces through
    // the default method and compared with gost-engine's one-shot result.
    for (const auto& c : kDigests) {
        const EVP_MD* ours = EVP_get_digestbynid(c.nid);
        ASSERT_NE(ours, nullptr);
        ASSERT_EQ(EVP_MD_size(ours), static_cast<int>(c.size));
        // The lengths sit around the 32 and 64 byte marks; with length 0 the update loop never
        // runs, so Final runs on a context that saw no data.
        for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 1000}) {
            for (size_t chunk : {1, 7, 64, 4096}) {
                SCOPED_TRACE(std::to_string(c.nid) + " len " + std::to_string(len) + " chunk " +
                             std::to_string(chunk));
                const Bytes data = pattern(len);
                Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
                ASSERT_TRUE(EVP_DigestInit_ex(ctx.get(), ours, nullptr));
                // min shortens the last piece: length 65 in chunks of 64 gives updates of 64 and
                // 1, and chunk 4096 passes each of these lengths in one update.
                for (size_t off = 0; off < len; off += chunk)
                    ASSERT_TRUE(EVP_DigestUpdate(ctx.get(), data.data() + off, std::min(chunk, len - off)));
                Bytes out(c.size);
                unsigned int outLen = 0;
                ASSERT_TRUE(EVP_DigestFinal_ex(ctx.get(), out.data(), &outLen));
                EXPECT_EQ(outLen, c.size);
                EXPECT_EQ(hexOf(out), hexOf(digest(EVP_get_digestbynid(c.nid), gost(), data)));
            }
        }
    }
}

// A copy finalised after more data went into the original keeps its own state.
TEST_F(SoftwareDigest, CopyThenFinaliseBoth) {
    for (const auto& c : kDigests) {
        SCOPED_TRACE(c.nid);
        const EVP_MD* md = EVP_get_digestbynid(c.nid);
        const Bytes head = bytesOf("head of the message "), tail = bytesOf("and its tail");
        Openssl::Ptr<EVP_MD_CTX> original(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
        ASSERT_TRUE(EVP_DigestInit_ex(original.get(), md, nullptr));
        ASSERT_TRUE(EVP_DigestUpdate(original.get(), head.data(), head.size()));
        // The copy is taken after the head only, so its digest must equal that of the head alone
        // while the original goes on to hash head plus tail.
        ASSERT_TRUE(EVP_MD_CTX_copy_ex(copy.get(), original.get()));
        ASSERT_TRUE(EVP_DigestUpdate(original.get(), tail.data(), tail.size()));
        Bytes fromCopy(c.size), fromOriginal(c.size);
        ASSERT_TRUE(EVP_DigestFinal_ex(copy.get(), fromCopy.data(), nullptr));
        ASSERT_TRUE(EVP_DigestFinal_ex(original.get(), fromOriginal.data(), nullptr));
        Bytes whole = head;
        whole.insert(whole.end(), tail.begin(), tail.end());
        EXPECT_EQ(hexOf(fromCopy), hexOf(digest(md, gost(), head)));
        EXPECT_EQ(hexOf(fromOriginal), hexOf(digest(md, gost(), whole)));
        // A context initialised again without a final starts afresh.
        ASSERT_TRUE(EVP_DigestInit_ex(copy.get(), md, nullptr));
        ASSERT_TRUE(EVP_DigestInit_ex(copy.get(), md, nullptr));
        ASSERT_TRUE(EVP_DigestUpdate(copy.get(), head.data(), head.size()));
        ASSERT_TRUE(EVP_DigestFinal_ex(copy.get(), fromCopy.data(), nullptr));
        EXPECT_EQ(hexOf(fromCopy), hexOf(digest(md, gost(), head)));
    }
}

// The openssl command line with the gost engine is the outside checker.
TEST_F(SoftwareDigest, MatchesOpensslCommandLine) {
    // mkdtemp replaces the six X characters and creates the directory; the data file inside it is
    // removed before rmdir, which needs an empty directory.
    char dir[] = "/tmp/klgost-dgst-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/data";
    const Bytes data = pattern(777);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    for (const auto& c : kDigests) {
        SCOPED_TRACE(c.cliName);
        // -r prints the hex digest first, then the file name, so only the first 2 * size
        // characters are compared; stderr is discarded so the pipe carries just that line.
        const std::string cmd =
            std::string("openssl dgst -engine gost -") + c.cliName + " -r " + path + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512] = {};
        const bool read = fgets(line, sizeof(line), p) != nullptr;
        // The pipe is closed before the read result is asserted, so a failed read does not leave
        // the child unreaped; a nonzero status means the command failed.
        EXPECT_EQ(pclose(p), 0);
        ASSERT_TRUE(read);
        // 64 bytes of hex make 128 characters, well inside the 512-byte line buffer.
        EXPECT_EQ(std::string(line).substr(0, 2 * c.size),
                  hexOf(digest(EVP_get_digestbynid(c.nid), nullptr, data)));
    }
    std::remove(path.c_str());
    rmdir(dir);
}

// S/MIME asks the digest for its micalg name without a context.
TEST_F(SoftwareDigest, MicalgControl) {
    // Only the two 2012 digests are expected to answer the micalg control.
    struct Case {
        const EVP_MD* md;
        const char* name;
    } cases[] = {{kl_ge_digest_gost2012_256(), "gostr3411-2012-256"},
                 {kl_ge_digest_gost2012_512(), "gostr3411-2012-512"}};
    for (const auto& c : cases) {
        auto ctrl = EVP_MD_meth_get_ctrl(c.md);
        ASSERT_NE(ctrl, nullptr);
        char* name = nullptr;
        // The control is called with a null context; on success it writes a heap string that the
        // caller frees with OPENSSL_free.
        EXPECT_EQ(ctrl(nullptr, EVP_MD_CTRL_MICALG, 0, &name), 1);
        EXPECT_STREQ(name, c.name);
        OPENSSL_free(name);
        // A control other than micalg is answered with 0.
        EXPECT_EQ(ctrl(nullptr, EVP_MD_CTRL_DIGALGID, 0, nullptr), 0);
    }
    // The 94 digest has no control function at all, so S/MIME gets no micalg name from it.
    EXPECT_EQ(EVP_MD_meth_get_ctrl(kl_ge_digest_gost()), nullptr);
}

}  // namespace
