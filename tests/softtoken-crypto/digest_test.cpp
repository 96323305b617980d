// Digests equal the openssl command line's (gost engine for the GOST ones),
// whole or fed in pieces.
#include "cli.h"

#include <gtest/gtest.h>

using namespace softtoken::crypto;
using namespace sttest;

namespace {

// Each row gives the openssl option that picks the same digest and the digest's size in bytes.
struct DigestCase {
    const char* name;
    DigestKind kind;
    const char* cliOption;
    size_t size;
};

const DigestCase kDigestCases[] = {
    {"Gost94", DigestKind::Gost94, "-engine gost -md_gost94", 32},
    {"Gost12_256", DigestKind::Gost12_256, "-engine gost -md_gost12_256", 32},
    {"Gost12_512", DigestKind::Gost12_512, "-engine gost -md_gost12_512", 64},
    {"Sha1", DigestKind::Sha1, "-sha1", 20},
    {"Sha256", DigestKind::Sha256, "-sha256", 32},
    {"Sha512", DigestKind::Sha512, "-sha512", 64},
    {"Md5", DigestKind::Md5, "-md5", 16},
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

class DigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestTest, MatchesCommandLineWholeAndChunked) {
    const DigestCase& c = GetParam();
    TempFolder dir;
    // The lengths run from empty to several blocks and sit on and beside 32 and 64 bytes.
    for (size_t len : {0, 1, 31, 32, 33, 64, 1000}) {
        Bytes msg(len);
        // The fill is deterministic: byte i is i*7+3 reduced to a byte, so i=0 gives 3, i=1 gives
        // 10 and i=40 gives 283-256=27.
        for (size_t i = 0; i < len; ++i) msg[i] = static_cast<unsigned char>(i * 7 + 3);
        dir.write("msg", msg);
        // With -binary, openssl writes the raw digest to the file, and that file is the reference
        // value.
        ASSERT_EQ(openssl(std::string("dgst ") + c.cliOption + " -binary -out '" + dir.file("md") + "' '" +
                          dir.file("msg") + "'")
                      .status,
                  0);
        const Bytes expected = dir.read("md");
        // The size check catches an option that picked a digest of another length.
        ASSERT_EQ(expected.size(), c.size);
        EXPECT_EQ(toHex(digest(c.kind, msg)), toHex(expected)) << "length " << len;

        Digest d(c.kind);
        EXPECT_EQ(d.size(), c.size);
        // The message is fed in pieces of 13 bytes: length 33 goes in as 13, 13 and 7, and length
        // 0 feeds nothing before final.
        for (size_t off = 0; off < len; off += 13)
            d.update(msg.data() + off, std::min<size_t>(13, len - off));
        EXPECT_EQ(toHex(d.final()), toHex(expected)) << "chunked, length " << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DigestTest, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& i) { return i.param.name; });

// A fixed input with a fixed expected result, checked without the command line.
TEST(Digest, Streebog256KnownVector) {
    EXPECT_EQ(toHex(digest(DigestKind::Gost12_256,
                           bytesOf("012345678901234567890123456789012345678901234567890123456789012"))),
              "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
}

// Once final has run, both update and a second final throw CryptoError.
TEST(Digest, FinishedDigestRefusesMoreWork) {
    Digest d(DigestKind::Gost94);
    d.final();
    const unsigned char byte = 0;
    EXPECT_THROW(d.update(&byte, 1), CryptoError);
    EXPECT_THROW(d.final(), CryptoError);
}

}  // namespace
