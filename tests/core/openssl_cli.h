// The openssl command line as an outside judge of what the core makes. The
// static members are the one way the core's tests run the tool: command(),
// run() (exit status and output), openssl() (must succeed) and quote(). The
// arguments go to openssl as given: a command that needs the gost engine says
// "-engine gost" itself. An OpensslCli object adds a temporary folder of files
// for the tool, keys and certificates it makes (recipients), request checks
// and printouts, and certificate fields as the tool prints them. Certificates
// issued by a test authority come from OpensslCa (openssl_ca.h).
#pragma once

#include <string>
#include <vector>

#include <softtoken_fixture.h>

namespace coretest {

class OpensslCli {
public:
    // The fields `openssl x509 -noout -issuer -subject -serial -dates` prints.
    struct CertificateFields {
        // One "longName=value" per name entry, in order.
        std::vector<std::string> issuer;
        std::vector<std::string> subject;
        std::string serial;     // upper-case hexadecimal, no separators
        std::string notBefore;  // ISO 8601 as the tool prints it: 2020-01-01 00:00:00Z
        std::string notAfter;
    };

    using Bytes = std::vector<unsigned char>;

    // The shell command "openssl <arguments>", standard error going to
    // standard output.
    static std::string command(const std::string& arguments);
    // Runs command(arguments); answers the exit status and fills *output with
    // standard output and standard error together.
    static int run(const std::string& arguments, std::string* output = nullptr);
    // The same, throwing std::runtime_error (with the command and its output)
    // unless the command exits with 0; its output.
    static std::string openssl(const std::string& arguments);
    // A text (a path) quoted for the shell.
    static std::string quote(const std::string& text);

    // A path in the object's folder; a file written there (its path); a file read back.
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string write(const std::string& name, const std::string& text) const;
    Bytes readBytes(const std::string& name) const { return folder_.read(name); }
    std::string read(const std::string& name) const { return text(readBytes(name)); }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    // A key made by openssl ("gost2001", "gost2012_256", "gost2012_512" with
    // the parameter set, A unless given, or "RSA" with the size in bits, 1024
    // unless given) and a self-signed certificate for it; the PEM files are
    // name.key and name.pem.
    void makeRecipient(const std::string& name, const std::string& algorithm,
                       const std::string& parameter = "") const;
    // The PEM SubjectPublicKeyInfo of a certificate's key, written to name.pub; its path.
    std::string publicKeyOf(const std::string& certificatePem, const std::string& name) const;

    // Whether the tool accepts the request's self-signature.
    bool requestVerifies(const std::string& requestPem) const;
    // The request as `openssl req -text` prints it.
    std::string requestText(const std::string& requestPem) const;
    // The request's structure as `openssl asn1parse` prints it.
    std::string requestStructure(const std::string& requestPem) const;
    CertificateFields certificateFields(const std::string& certificatePem) const;

private:
    softtoken::testing::TempFolder folder_{"core-openssl-cli"};
};

}  // namespace coretest
