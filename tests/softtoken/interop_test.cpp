// The token against tools nobody here wrote: pkcs11-tool drives the module,
// and the openssl command line with gost-engine checks its signatures,
// digests, key agreement and key transport.
#include "token_test_util.h"

#include <cstring>
#include <fstream>

using namespace sttest;

namespace {

const std::string kOpenssl = KLSOFT_OPENSSL;
const std::string kPkcs11Tool = KLSOFT_PKCS11_TOOL;
// pkcs11-tool loads this tree's module, so it runs with the environment the tree asks for such a
// program (the sanitizers' runtimes preloaded in the instrumented tree).
const std::string kPkcs11ToolCommand = "env " KLSOFT_FOREIGN_TOOL_ENVIRONMENT " " KLSOFT_PKCS11_TOOL;

// An empty path or one containing NOTFOUND counts as a tool that is not installed, so the tests
// skip instead of failing.
bool found(const std::string& path) {
    return !path.empty() && path.find("NOTFOUND") == std::string::npos;
}

// Tests run in UserTest's session s. SetUp skips before the base SetUp, so no token state is
// prepared when openssl is absent.
class InteropTest : public UserTest {
protected:
    // This is the soft token's state directory, and every file handed to openssl lives there.
    std::string dir;
    void SetUp() override {
        if (!found(kOpenssl)) GTEST_SKIP() << "openssl not found";
        UserTest::SetUp();
        dir = soft().stateDir();
    }
    std::string file(const std::string& name) { return dir + "/" + name; }
    // Runs openssl with the gost engine; fails the test on a non-zero exit.
    std::string openssl(const std::string& args) {
        std::string out;
        // stderr goes to openssl.err and is shown on failure. EXPECT lets the caller still get
        // stdout, so a failed step surfaces later as a mismatch.
        EXPECT_EQ(runCommand(kOpenssl + " " + args + " 2>" + file("openssl.err"), &out), 0)
            << args << "\n"
            << readText("openssl.err");
        return out;
    }
    std::string readText(const std::string& name) {
        Bytes b = readFile(file(name));
        return std::string(b.begin(), b.end());
    }
    // PEM private and public key files of a token GOST key; returns the public PEM path.
    std::string exportKey(CK_OBJECT_HANDLE priv, const std::string& name) {
        // The temporary ofstream is flushed and closed at the end of this statement, so the PEM
        // file is complete before openssl reads it.
        std::ofstream(file(name + ".key")) << soft().exportKeyPem(0, priv);
        openssl("pkey -engine gost -in " + file(name + ".key") + " -pubout -out " + file(name + ".pub"));
        return file(name + ".pub");
    }
    // Raw public value (x then y, little-endian) of a PEM public key: the tail of its DER.
    Bytes rawPublic(const std::string& pubPem, size_t len) {
        openssl("pkey -engine gost -pubin -in " + pubPem + " -outform DER -out " + pubPem + ".der");
        Bytes der = readFile(pubPem + ".der");
        // A DER shorter than len gives an empty vector, which fails the later comparison instead
        // of reading out of range.
        return len <= der.size() ? Bytes(der.end() - len, der.end()) : Bytes();
    }
};

// For each key kind, the token's public value must equal what openssl derives from the exported
// private key, and openssl must verify a token signature.
TEST_F(InteropTest, GostSignaturesVerifyWithGostEngine) {
    for (const auto& c : keyKinds()) {
        SCOPED_TRACE(c.name);
        auto keys = gostPair(s, c.gen, c.type, c.params, c.hash);
        std::string pub = exportKey(keys.second, c.name);
        EXPECT_EQ(attr(s, keys.first, CKA_VALUE), rawPublic(pub, 2 * c.half));
        Bytes hash(c.half);
        // The hash bytes are deterministic (1, 14, 27, ...), so a failure reproduces. Values wrap
        // past 255 for the longer hashes.
        for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<unsigned char>(i * 13 + 1);
        Bytes sig;
        ASSERT_EQ(sign(s, c.sign, keys.second, hash, &sig), CKR_OK);
        std::string h = writeFile(dir + "/hash", hash), sg = writeFile(dir + "/sig", sig);
        EXPECT_NE(
            openssl("pkeyutl -verify -engine gost -pubin -inkey " + pub + " -in " + h + " -sigfile " + sg)
                .find("Signature Verified Successfully"),
            std::string::npos);
    }
}

TEST_F(InteropTest, DigestsEqualGostEngine) {
    // 3001 bytes is not a multiple of 32 or 64, so every digest ends on a partial block. The
    // pattern i ^ (i >> 3) gives 8 for i = 9, for example.
    Bytes data(3001);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i ^ (i >> 3));
    std::string in = writeFile(dir + "/data", data);
    struct Case {
        CK_MECHANISM_TYPE mech;
        const char* md;
    } cases[] = {{CKM_GOSTR3411, "md_gost94"},
                 {CKM_KL_GOSTR3411_12_256, "md_gost12_256"},
                 {CKM_KL_GOSTR3411_12_512, "md_gost12_512"}};
    for (const auto& c : cases) {
        CK_MECHANISM m{c.mech, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
        // 64 bytes fits the largest of the three digests. out is cut to the length the token
        // reports before it is compared with openssl's raw -binary output.
        Bytes out(64);
        CK_ULONG len = out.size();
        ASSERT_EQ(f->C_Digest(s, data.data(), data.size(), out.data(), &len), CKR_OK);
        out.resize(len);
        openssl("dgst -engine gost -" + std::string(c.md) + " -binary -out " + file("md") + " " + in);
        EXPECT_EQ(out, readFile(file("md"))) << c.md;
    }
}

TEST_F(InteropTest, VkoEqualsGostEngineDerive) {
    // These bytes must match the ukmhex option given to openssl below, or the two sides derive
    // different keys.
    Bytes ukm = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (const auto& c : keyKinds()) {
        SCOPED_TRACE(c.name);
        auto keys = gostPair(s, c.gen, c.type, c.params, c.hash);
        exportKey(keys.second, c.name);
        std::string peer = file(std::string(c.name) + ".peer");
        openssl(std::string("genpkey -engine gost -algorithm ") + c.algorithm +
                " -pkeyopt paramset:" + c.paramset + " -out " + peer);
        openssl("pkey -engine gost -in " + peer + " -pubout -out " + peer + ".pub");
        // openssl derives from the exported private key and the peer's public key, while the token
        // uses its own private key and the peer's raw point. With CKD_NULL the two results must be
        // equal.
        openssl("pkeyutl -derive -engine gost -inkey " + file(std::string(c.name) + ".key") + " -peerkey " +
                peer + ".pub -pkeyopt ukmhex:1122334455667788 -out " + file("shared"));
        VkoParam p(c.derive, CKD_NULL, rawPublic(peer + ".pub", 2 * c.half), ukm);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(deriveKey(s, &p.mechanism, keys.second, &h), CKR_OK);
        EXPECT_EQ(attr(s, h, CKA_VALUE), readFile(file("shared")));
    }
}

// Minimal DER reader: the element at a position, its content and its end.
struct Der {
    // b is a reference, so a Der must not outlive the bytes it reads.
    const Bytes& b;
    struct Node {
        unsigned char tag;
        size_t start, end;  // content
    };
    // The short form keeps the length in one byte. In the long form, the low seven bits count the
    // length bytes that follow. For example, 30 82 01 0A gives a count of 2, a length of 0x010A =
    // 266 and a 4-byte header. b.at throws std::out_of_range instead of reading past the end.
    Node at(size_t pos) const {
        Node n{b.at(pos), 0, 0};
        size_t len = b.at(pos + 1), hdr = 2;
        if (len & 0x80) {
            size_t count = len & 0x7f;
            len = 0;
            for (size_t i = 0; i < count; ++i) len = len << 8 | b.at(pos + 2 + i);
            hdr += count;
        }
        n.start = pos + hdr;
        n.end = n.start + len;
        return n;
    }
    // The index-th child of a constructed node.
    Node child(const Node& parent, int index) const {
        // Starts at the first element inside the parent and hops over index siblings using each
        // one's end.
        Node n = at(parent.start);
        for (int i = 0; i < index; ++i) n = at(n.end);
        return n;
    }
    Bytes content(const Node& n) const { return Bytes(b.begin() + n.start, b.begin() + n.end); }
    // Spans from pos to the node's end, header included. With pos at the node's own start, it
    // gives the whole element, as needed for the cipher OID.
    Bytes whole(size_t pos, const Node& n) const { return Bytes(b.begin() + pos, b.begin() + n.end); }
};

// openssl encrypts a message for a self-signed certificate of each token key. The token recovers
// the content key from the CMS, and openssl decrypts the message with the exported key.
TEST_F(InteropTest, CmsKeyTransportUnwrapsOnTheToken) {
    Bytes message = {'t', 'o', 'k', 'e', 'n', ' ', 'm', 'a', 'i', 'l'};
    writeFile(dir + "/msg", message);
    for (const auto& c : keyKinds()) {
        SCOPED_TRACE(c.name);
        auto keys = gostPair(s, c.gen, c.type, c.params, c.hash);
        std::string name = std::string("recipient") + c.name;
        exportKey(keys.second, name);
        openssl("req -x509 -engine gost -key " + file(name + ".key") + " -subj /CN=token -days 30 -out " +
                file(name + ".crt"));
        openssl("cms -encrypt -engine gost -gost89 -binary -in " + file("msg") + " -recip " +
                file(name + ".crt") + " -outform DER -out " + file(name + ".cms"));
        Bytes cms = readFile(file(name + ".cms"));
        ASSERT_FALSE(cms.empty());

        // ContentInfo -> [0] -> EnvelopedData -> recipientInfos -> ktri -> encryptedKey.
        Der d{cms};
        // Child 1 of ContentInfo is the [0] wrapper around EnvelopedData. recipientInfos follows
        // version, and encryptedKey is the fourth field of the first key-transport recipient.
        auto env = d.child(d.child(d.at(0), 1), 0);
        auto ktri = d.child(d.child(env, 1), 0);
        Bytes transport = d.content(d.child(ktri, 3));
        // GostR3410-KeyTransport: {{encryptedKey, mac}, [0] {cipher params, [0] ephemeral key, ukm}}.
        Der t{transport};
        auto root = t.at(0);
        auto sessionKey = t.child(root, 0);
        Bytes wrapped = t.content(t.child(sessionKey, 0));
        Bytes mac = t.content(t.child(sessionKey, 1));
        // The MAC is appended to the wrapped key, the form unwrapKey takes. With the 32-byte
        // content key checked below, this gives the 36 bytes asserted.
        wrapped.insert(wrapped.end(), mac.begin(), mac.end());
        auto params = t.child(root, 1);
        // whole() keeps the cipher OID's tag and length, which deriveKey receives as they are.
        Bytes cipherOid = t.whole(params.start, t.child(params, 0));
        // This is the BIT STRING of the ephemeral public key. Only its last 2 * half bytes, the
        // raw point, are used below.
        Bytes bitString = t.content(t.child(t.child(params, 1), 1));
        ASSERT_GE(bitString.size(), 2 * c.half);
        Bytes ukm = t.content(t.child(params, 2));
        ASSERT_EQ(wrapped.size(), 36u);
        ASSERT_EQ(ukm.size(), 8u);

        // The same UKM feeds this KDF and the unwrap that follows.
        VkoParam p(c.derive, CKD_KL_CPDIVERSIFY_KDF, Bytes(bitString.end() - 2 * c.half, bitString.end()),
                   ukm);
        CK_OBJECT_HANDLE kek = 0, cek = 0;
        ASSERT_EQ(deriveKey(s, &p.mechanism, keys.second, &kek, cipherOid), CKR_OK);
        // The MAC check inside the unwrap proves the key agreement and KDF match the sender's.
        ASSERT_EQ(unwrapKey(s, kek, ukm, wrapped, &cek), CKR_OK);
        EXPECT_EQ(attr(s, cek, CKA_VALUE).size(), 32u);
        // And gost-engine itself decrypts the message with the exported key.
        EXPECT_EQ(openssl("cms -decrypt -engine gost -binary -inform DER -in " + file(name + ".cms") +
                          " -inkey " + file(name + ".key")),
                  std::string(message.begin(), message.end()));
    }
}

class Pkcs11ToolTest : public softtoken::testing::SoftTokenTest {
protected:
    void SetUp() override {
        if (!found(kPkcs11Tool) || !found(kOpenssl)) GTEST_SKIP() << "pkcs11-tool or openssl not found";
    }
    std::string tool(const std::string& args, int expect = 0) {
        std::string out;
        // stderr is merged into out so pkcs11-tool's error text can be searched. The exit code
        // must equal expect, which is 1 for calls meant to fail.
        EXPECT_EQ(runCommand(kPkcs11ToolCommand + " --module " + modulePath() + " " + args + " 2>&1", &out),
                  expect)
            << args << out;
        return out;
    }
    std::string file(const std::string& name) { return soft().stateDir() + "/" + name; }
};

TEST_F(Pkcs11ToolTest, ListsLogsInGeneratesAndSigns) {
    std::string slots = tool("--list-slots");
    EXPECT_NE(slots.find("Kalvern Lum Reader 0"), std::string::npos);
    EXPECT_NE(slots.find("Vorel Co."), std::string::npos);
    // The failed login through pkcs11-tool uses one user retry, which the token file reflects.
    EXPECT_NE(tool("--login --pin 00000000 --list-objects", 1).find("CKR_PIN_INCORRECT"), std::string::npos);
    EXPECT_EQ(soft().token(0)["userleft"], "9");

    // The signing calls and the object scan below pick these keys by id 01 and 02.
    tool("--login --pin 12345678 --keypairgen --key-type rsa:1024 --id 01 --label rsa");
    tool("--login --pin 12345678 --keypairgen --key-type GOSTR3410-2001:A --id 02 --label gost");

    // RSA over a DigestInfo, checked with the public key read back from the token.
    Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.resize(digestInfo.size() + 32, 0x42);
    std::string in = writeFile(soft().stateDir() + "/di", digestInfo);
    tool("--login --pin 12345678 --sign -m RSA-PKCS --id 01 -i " + in + " -o " + file("rsa.sig"));
    // openssl checks the RSA signature without the gost engine, against the public key that
    // pkcs11-tool reads back in DER.
    tool("--read-object --type pubkey --id 01 -o " + file("rsa.pub.der"));
    std::string out;
    EXPECT_EQ(runCommand(kOpenssl + " pkeyutl -verify -pubin -keyform DER -inkey " + file("rsa.pub.der") +
                             " -in " + in + " -sigfile " + file("rsa.sig") + " 2>&1",
                         &out),
              0)
        << out;

    // GOST over a 32-byte hash, checked by gost-engine with the exported key.
    Bytes hash(32, 0x24);
    std::string h = writeFile(soft().stateDir() + "/hash", hash);
    tool("--login --pin 12345678 --sign -m GOSTR3410 --id 02 -i " + h + " -o " + file("gost.sig"));
    CK_OBJECT_HANDLE priv = 0;
    Bytes gostPub;
    // Objects with CKA_ID {2} supply the private handle for export and the public value for the
    // listing check.
    for (const auto& o : soft().objects(0)) {
        auto cls = o.attributes.at(CKA_CLASS);
        if (o.attributes.at(CKA_ID) != Bytes{2}) continue;
        if (cls[0] == CKO_PRIVATE_KEY) priv = o.handle;
        if (cls[0] == CKO_PUBLIC_KEY) gostPub = o.attributes.at(CKA_VALUE);
    }
    ASSERT_NE(priv, 0u);
    std::ofstream(file("gost.key")) << soft().exportKeyPem(0, priv);
    ASSERT_EQ(runCommand(kOpenssl + " pkey -engine gost -in " + file("gost.key") + " -pubout -out " +
                         file("gost.pub") + " 2>/dev/null"),
              0);
    EXPECT_EQ(runCommand(kOpenssl + " pkeyutl -verify -engine gost -pubin -inkey " + file("gost.pub") +
                             " -in " + h + " -sigfile " + file("gost.sig") + " 2>&1",
                         &out),
              0)
        << out;
    // The public value pkcs11-tool lists is the one gost-engine derives from the key.
    std::string listing = tool("--list-objects --type pubkey");
    std::string hex = softtoken::testing::toHex(Bytes(gostPub.begin(), gostPub.begin() + 32));
    EXPECT_NE(listing.find(hex), std::string::npos) << listing;
}

}  // namespace
