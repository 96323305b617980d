// OpenSSL as the registry sets it up, in a program of its own: the process
// starts with OPENSSL_CONF naming a configuration that breaks software digests
// when it is read, and the registry's set-up is its first OpenSSL call.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <kl/openssl_ptr.h>

#include "Crypto.h"
#include "fake_module.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Asks for algorithms of a FIPS provider, which this machine does not load:
// read, it makes every software digest fail.
const char* const kBreakingConfiguration = "openssl_conf = openssl_init\n"
                                           "[openssl_init]\n"
                                           "alg_section = evp_properties\n"
                                           "[evp_properties]\n"
                                           "default_properties = \"fips=yes\"\n";

class RegistryStartUpTest : public ::testing::Test {
protected:
    RegistryStartUpTest() { module.wire(libp11); }

    // Encrypts and decrypts one block with DES-CBC.
    void desKnownAnswer();

    ::testing::NiceMock<MockLibp11> libp11;
    EmptyPinCache cache;
    FakeModule module;
};

TEST_F(RegistryStartUpTest, ConfigurationFileIsNotRead) {
    // The configuration does break digests where it is read: OpenSSL's own tool ends with its
    // status for a failed command.
    const int status = std::system("openssl dgst -sha256 /dev/null >/dev/null 2>&1");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    Crypto crypto(&libp11, &cache, "/modules");
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &length, EVP_sha256(), nullptr), 1);
    digest.resize(length);
    const Bytes expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(digest, expected);
}

// Single DES lives in OpenSSL 3's legacy provider: the classic known answer
// (one block, so CBC with a zero IV is the block cipher itself), and back;
// also from a second registry, made after the first one unloaded its providers.
TEST_F(RegistryStartUpTest, SingleDesWorksAfterSetUp) {
    for (int registry = 1; registry <= 2; ++registry) {
        SCOPED_TRACE(registry);
        Crypto crypto(&libp11, &cache, "/modules");
        desKnownAnswer();
    }
}

void RegistryStartUpTest::desKnownAnswer() {
    const Bytes key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const Bytes iv(8, 0);
    const Bytes plain = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Bytes cipher = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};

    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        Openssl::Ptr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_CipherInit_ex(context.get(), EVP_des_cbc(), nullptr, key.data(), iv.data(), encrypt),
                  1);
        EVP_CIPHER_CTX_set_padding(context.get(), 0);
        const Bytes& in = encrypt ? plain : cipher;
        Bytes out(in.size() + 8);
        int written = 0, last = 0;
        ASSERT_EQ(
            EVP_CipherUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
        ASSERT_EQ(EVP_CipherFinal_ex(context.get(), out.data() + written, &last), 1);
        out.resize(static_cast<size_t>(written + last));
        EXPECT_EQ(out, encrypt ? cipher : plain);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything in the process calls OpenSSL.
    char path[] = "/tmp/klregistry-startup-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return 2;
    ::close(file);
    std::ofstream(path) << kBreakingConfiguration;
    ::setenv("OPENSSL_CONF", path, 1);

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::remove(path);
    return result;
}
