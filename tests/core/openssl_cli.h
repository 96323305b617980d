// The openssl command line with the gost engine, as an outside judge of the
// requests and certificates the core makes: request checks and printouts, a
// test certificate authority of its own, and certificate fields as the tool
// prints them. Every file lives in a temporary folder of the object.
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

    // Runs openssl with the arguments; answers its exit status, with its
    // standard output and error in *output.
    int run(const std::string& arguments, std::string* output) const;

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
    std::string write(const std::string& name, const std::string& text) const;
    void makeAuthority() const;

    softtoken::testing::TempFolder folder_{"core-openssl-cli"};
    std::string caSubject_;
    mutable bool authorityMade_ = false;
};

}  // namespace coretest
