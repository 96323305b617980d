// The openssl command line with the gost engine, for checking the core's
// output with a tool nobody here wrote, and the few key and file helpers those
// checks share. KL_OPENSSL_CLI is the path of the openssl program.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <softtoken_fixture.h>

namespace coretest {

class OpensslCli {
public:
    using Bytes = std::vector<unsigned char>;

    // Runs openssl with the arguments; the test fails unless it exits with 0.
    // Its standard output.
    std::string run(const std::string& args) {
        std::string output;
        const std::string errors = file("openssl.err");
        const int status =
            softtoken::testing::runCommand(KL_OPENSSL_CLI " " + args + " 2>" + errors, &output);
        EXPECT_EQ(status, 0) << "openssl " << args << "\n" << text(readBytes("openssl.err"));
        return output;
    }

    // A path in the checks' own folder.
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string write(const std::string& name, const std::string& content) const {
        return folder_.write(name, Bytes(content.begin(), content.end()));
    }
    Bytes readBytes(const std::string& name) const { return folder_.read(name); }
    std::string read(const std::string& name) const { return text(readBytes(name)); }

    // A key made by openssl ("gost2001", "gost2012_256", "gost2012_512" with
    // parameter set A, or "RSA") and a self-signed certificate for it; the PEM
    // files are name.key and name.pem.
    void makeRecipient(const std::string& name, const std::string& algorithm) {
        const bool rsa = algorithm == "RSA";
        run("genpkey -engine gost -algorithm " + algorithm +
            (rsa ? " -pkeyopt rsa_keygen_bits:1024" : " -pkeyopt paramset:A") + " -out " +
            file(name + ".key"));
        run("req -x509 -engine gost -key " + file(name + ".key") + " -subj /CN=" + name + " -days 30 -out " +
            file(name + ".pem"));
    }

    // The PEM SubjectPublicKeyInfo of a certificate's key, written to name.pub.
    std::string publicKeyOf(const std::string& certificatePem, const std::string& name) {
        write(name + ".crt", certificatePem);
        run("x509 -engine gost -in " + file(name + ".crt") + " -pubkey -noout -out " + file(name + ".pub"));
        return file(name + ".pub");
    }

    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

private:
    softtoken::testing::TempFolder folder_{"core-openssl"};
};

}  // namespace coretest
