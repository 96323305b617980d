// Checks against the openssl command line: every kind of message sign makes
// verifies with "openssl cms -verify", and messages made by "openssl cms
// -sign" verify through the core, however their Base64 is laid out, or answer
// false once a byte is changed.
#include <algorithm>

#include "Hex.h"
#include "cms_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using Options = std::map<std::string, bool>;

// Signed by the core directly and written to a file for openssl, so both sides hash the same
// bytes.
const std::string content = "Content checked by openssl";

// The digest of the bytes under the named OpenSSL digest, in colon hex.
std::string hashOf(const std::string& bytes, const char* digestName) {
    // A hash given to sign in DATA_FORMAT_HASH is passed in this colon hex form.
    const std::vector<uint8_t> digest = digestOf(bytes, digestName);
    return toHex(digest.begin(), digest.end());
}

// Checks are queued as shell lines and run together at the end, so a test pays for one shell
// instead of one per message.
class OpensslCheckTest : public CmsTest {
protected:
    // Queues an openssl cms -verify of a message against the test CA, given
    // the content of a detached message and the signer's certificate when the
    // message holds none. The checks run together, in one shell.
    void expectOpensslVerifies(const std::string& what, const std::string& message, bool detached,
                               const std::string& signerCertificate = "") {
        // -binary keeps openssl from altering line ends in the content; the message is written as
        // DER and its output discarded.
        std::string arguments = "cms -verify -engine gost -binary -inform DER -in " +
                                OpensslCli::quote(ca().write(derOf(message), ".der")) + " -CAfile " +
                                OpensslCli::quote(ca().chainFile()) + " -out /dev/null";
        if (detached) arguments += " -content " + OpensslCli::quote(contentFile());
        if (!signerCertificate.empty())
            arguments += " -certfile " + OpensslCli::quote(ca().write(signerCertificate));
        // Each check's output is silenced, and only a failing check echoes its name, so the
        // shell's output names exactly the refused messages, one per line.
        checks_ += "{ " + OpensslCli::command(arguments) + "; } >/dev/null || echo " +
                   OpensslCli::quote(what) + "\n";
    }

    // Runs the queued checks; the messages openssl refused.
    std::string opensslRefused() {
        std::string refused;
        // The script's exit status is that of its last line, an echo or a passing check, so it is
        // 0 unless the shell itself fails.
        EXPECT_EQ(
            softtoken::testing::runCommand("sh " + OpensslCli::quote(ca().write(checks_, ".sh")), &refused),
            0);
        // Cleared so a later run holds only checks queued after this one.
        checks_.clear();
        return refused;
    }

    // Written once per test, on the first use.
    const std::string& contentFile() {
        if (contentFile_.empty()) contentFile_ = ca().write(content, ".txt");
        return contentFile_;
    }

private:
    std::string checks_;
    std::string contentFile_;
};

// Queues openssl checks for every key, hash, option shape and co-signed or given-hash form, then
// runs them in one shell and expects none refused.
TEST_F(OpensslCheckTest, EveryMessageSignMakesVerifiesWithOpenssl) {
    // Each kind of key, RSA with each of its hashes, and the digest of a given hash.
    const struct {
        const TokenSigner* signer;
        boost::optional<B::HashType> rsaHash;
        const char* digest;
    } keys[] = {
        {&signers()[0], boost::none, "md_gost94"},      {&signers()[1], boost::none, "md_gost12_256"},
        {&signers()[2], boost::none, "md_gost12_512"},  {&signers()[3], B::HASH_TYPE_MD5, "MD5"},
        {&signers()[3], B::HASH_TYPE_SHA1, "SHA1"},     {&signers()[3], B::HASH_TYPE_SHA256, "SHA256"},
        {&signers()[3], B::HASH_TYPE_SHA512, "SHA512"},
    };
    const struct {
        const char* what;
        Options options;
    } shapes[] = {
        {"attached", {}},
        {"detached with sign time", {{"detached", true}, {"addSignTime", true}}},
        {"attached with sign time, no certificate", {{"addSignTime", true}, {"addUserCertificate", false}}},
        {"detached, no certificate", {{"detached", true}, {"addUserCertificate", false}}},
    };
    // Only presence is tested, since every shape that names detached sets it true.
    const auto detached = [](const Options& options) { return options.count("detached") != 0; };
    // Every shape that names addUserCertificate sets it false, so the message lacks the
    // certificate and openssl is given it with -certfile.
    const auto certificateOf = [](const TokenSigner& signer, const Options& options) {
        return options.count("addUserCertificate") ? signer.certificate : std::string();
    };

    // The GOST messages that the later co-signatures are added to.
    const std::string attachedGost = sign(gost(), content);
    const std::string detachedGost = sign(gost(), content, {{"detached", true}});
    for (const auto& key : keys) {
        const TokenSigner& signer = *key.signer;
        const std::string name = key.digest;
        for (const auto& shape : shapes) {
            expectOpensslVerifies(
                name + ", " + shape.what,
                sign(signer, content, shape.options, "", TesmondCore::DATA_FORMAT_PLAIN, key.rsaHash),
                detached(shape.options), certificateOf(signer, shape.options));
            // Hashing on the token is tried only for keys without an RSA hash.
            if (key.rsaHash) continue;
            Options onToken = shape.options;
            onToken["useHardwareHash"] = true;
            expectOpensslVerifies(name + ", " + shape.what + ", hashed on the token",
                                  sign(signer, content, onToken), detached(onToken),
                                  certificateOf(signer, onToken));
        }
        // Signs only the content's digest, with and without a sign time, alone and added to the
        // detached GOST message; openssl checks it against the content file.
        for (const bool signTime : {false, true}) {
            for (const std::string& cms : {std::string(), detachedGost})
                expectOpensslVerifies(
                    name + (cms.empty() ? ", given hash" : ", co-signed detached, given hash") +
                        (signTime ? ", sign time" : ""),
                    sign(signer, hashOf(content, key.digest), {{"detached", true}, {"addSignTime", signTime}},
                         cms, TesmondCore::DATA_FORMAT_HASH, key.rsaHash),
                    true);
        }
        // Empty data, as the attached message being co-signed already holds the content.
        expectOpensslVerifies(name + ", co-signed attached",
                              sign(signer, "", {{"addSignTime", true}}, attachedGost,
                                   TesmondCore::DATA_FORMAT_PLAIN, key.rsaHash),
                              false);
        expectOpensslVerifies(name + ", co-signed detached",
                              sign(signer, content, {{"detached", true}}, detachedGost,
                                   TesmondCore::DATA_FORMAT_PLAIN, key.rsaHash),
                              true);
    }
    // An authentication message is attached CMS too, so openssl verifies it the same way.
    expectOpensslVerifies("authentication", first().authenticate(slot, gost().handle, "salt"), false);

    EXPECT_EQ(opensslRefused(), "");
}

TEST_F(OpensslCheckTest, MessagesOpensslMakesVerifyHere) {
    // Static, so the software keys and certificates are made once in the test program.
    static const SoftwareSigner gostSigner =
        ca().softwareSigner(opensslKeys::gost2012_256, {"/CN=openssl GOST"});
    static const SoftwareSigner rsaSigner = ca().softwareSigner(opensslKeys::rsa, {"/CN=openssl RSA"});
    const auto signerArguments = [](const SoftwareSigner& signer) {
        return " -signer " + OpensslCli::quote(signer.certificateFile) + " -inkey " +
               OpensslCli::quote(signer.keyFile);
    };
    const struct {
        const char* what;
        std::string arguments;
        bool detached;
        int signers;
    } cases[] = {
        {"GOST, attached, signed attributes", signerArguments(gostSigner) + " -nodetach", false, 1},
        {"GOST, detached, no attributes", signerArguments(gostSigner) + " -noattr", true, 1},
        {"RSA, attached, no attributes", signerArguments(rsaSigner) + " -nodetach -noattr -md sha1", false,
         1},
        {"RSA, detached, signed attributes", signerArguments(rsaSigner), true, 1},
        {"two signers", signerArguments(gostSigner) + signerArguments(rsaSigner) + " -nodetach", false, 2},
    };
    size_t longest = 0;
    for (const auto& made : cases) {
        SCOPED_TRACE(made.what);
        // Takes a fresh file name for openssl to write the DER message to.
        const std::string der = ca().write("", ".der");
        OpensslCli::openssl("cms -sign -engine gost -binary -in " + OpensslCli::quote(contentFile()) +
                            made.arguments + " -outform DER -out " + OpensslCli::quote(der));
        const std::string message = base64Of(ca().read(der));
        // Content is handed to verify only for detached messages.
        const std::string data = made.detached ? content : "";

        EXPECT_TRUE(verify(message, data));
        // Laid out otherwise it is the same message.
        longest = std::max(longest, message.size());
        for (const auto& layout : otherLayouts(message)) {
            SCOPED_TRACE(layout.first);
            // The message must verify in every layout and never throw.
            EXPECT_NO_THROW(EXPECT_TRUE(verify(layout.second, data)));
        }
        if (made.detached)
            EXPECT_FALSE(verify(message, "Content checked by openssm"));
        else
            EXPECT_FALSE(verify(withChangedContent(message)));
        // Each signer's signature is changed on its own, and each change alone makes verification
        // fail.
        for (int signer = 0; signer < made.signers; ++signer)
            EXPECT_FALSE(verify(withChangedSignature(message, signer), data));
    }
    // Lines longer than the 1,023 characters OpenSSL's Base64 filter read were among them.
    EXPECT_GT(longest, 2048u);
}

}  // namespace
}  // namespace coretest
