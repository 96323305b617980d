// The openssl command line with the gost engine, as an outside judge of what
// the core makes: request checks and printouts, a test certificate authority
// of its own, certificate fields as the tool prints them, and keys and
// certificates held by openssl (recipients, peers). Every file lives in a
// temporary folder of the object.
#pragma once

#include <string>
#include <utility>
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

    // caSubject names the certificate authority (the tool's "/CN=..." form),
    // made on the first issue: a P-256 key and a self-signed certificate.
    explicit OpensslCli(std::string caSubject = "/CN=CLI Test CA/O=Kalvern Tests");

    using Bytes = std::vector<unsigned char>;

    // Runs openssl with the arguments; answers its exit status, with its
    // standard output and error in *output.
    int run(const std::string& arguments, std::string* output) const;
    // Runs openssl with the arguments; the test fails unless it exits with 0.
    // Its standard output.
    std::string run(const std::string& arguments) const;

    // A path in the object's folder; a file written there (its path); a file read back.
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string write(const std::string& name, const std::string& text) const;
    Bytes readBytes(const std::string& name) const { return folder_.read(name); }
    std::string read(const std::string& name) const { return text(readBytes(name)); }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    // A key made by openssl ("gost2001", "gost2012_256", "gost2012_512" with
    // parameter set A, or "RSA") and a self-signed certificate for it; the PEM
    // files are name.key and name.pem.
    void makeRecipient(const std::string& name, const std::string& algorithm) const;
    // The PEM SubjectPublicKeyInfo of a certificate's key, written to name.pub; its path.
    std::string publicKeyOf(const std::string& certificatePem, const std::string& name) const;

    // Whether the tool accepts the request's self-signature.
    bool requestVerifies(const std::string& requestPem) const;
    // The request as `openssl req -text` prints it.
    std::string requestText(const std::string& requestPem) const;
    // The request's structure as `openssl asn1parse` prints it.
    std::string requestStructure(const std::string& requestPem) const;
    // A certificate for the request, issued by the test authority with the
    // given serial (hexadecimal) and the request's extensions; PEM.
    std::string issue(const std::string& requestPem, const std::string& serialHex, int days) const;
    CertificateFields certificateFields(const std::string& certificatePem) const;

private:
    void makeAuthority() const;

    softtoken::testing::TempFolder folder_{"core-openssl-cli"};
    std::string caSubject_;
    mutable bool authorityMade_ = false;
};

}  // namespace coretest
