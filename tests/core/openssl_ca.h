// A small certificate authority run with the openssl command line, for tests
// whose certificates, chains and CRLs must come from a tool nobody here wrote.
//
// An OpensslCa lives in a temporary folder of its own: a self-signed root and
// an intermediate issued by it (both CA certificates with keyCertSign and
// cRLSign), each with an `openssl ca` database. Certificates for signers come
// from the intermediate, with digitalSignature and nonRepudiation key usage:
//
//   coretest::OpensslCa ca;                                  // GOST R 34.10-2012 (256) keys
//   std::string pem = ca.issueForKey(publicKeyPem, {"/CN=Signer"});
//   std::string old = ca.issueForRequest(requestPem, {"/CN=Old", true});   // expired
//   coretest::SoftwareSigner s = ca.softwareSigner(coretest::opensslKeys::rsa);
//   OpensslCa::openssl("cms -sign -nodetach -binary -signer " + s.certificateFile + ...);
//   ca.revoke(pem);
//   std::string crl = ca.crl();                              // the intermediate's CRL
//   ... ca.rootCertificate(), ca.intermediateCertificate(), ca.chainFile() (both, for -CAfile)
//
// Every command runs with "-engine gost" so that GOST keys work throughout; a
// command that fails throws std::runtime_error with the command and its
// standard error. Nothing here touches the token or the process's OpenSSL.
#pragma once

#include <string>

#include <softtoken_fixture.h>

namespace coretest {

// openssl genpkey options of the key kinds the CA and software signers use.
namespace opensslKeys {
constexpr const char* gost2001 = "-algorithm gost2001 -pkeyopt paramset:A";
constexpr const char* gost2012_256 = "-algorithm gost2012_256 -pkeyopt paramset:A";
constexpr const char* gost2012_512 = "-algorithm gost2012_512 -pkeyopt paramset:A";
constexpr const char* rsa = "-algorithm RSA -pkeyopt rsa_keygen_bits:1024";
}  // namespace opensslKeys

// What an issued certificate says besides its key.
struct IssueOptions {
    std::string subject = "/CN=Test Signer";  // in openssl's -subj form
    // Valid from 2020 to 2021 only. Dates are set by `openssl ca`, so only
    // certificates for requests (and software signers) can be expired.
    bool expired = false;
};

// A software key pair with its certificate, as files for the command line.
struct SoftwareSigner {
    std::string keyFile;
    std::string certificateFile;
    std::string certificate;  // PEM
};

class OpensslCa {
public:
    // Makes the root and the intermediate with keys of the given kind.
    explicit OpensslCa(const std::string& keyOptions = opensslKeys::gost2012_256);

    // The shell command "openssl <subcommand> -engine gost <rest>" for
    // arguments "<subcommand> <rest>", standard error going to standard output.
    static std::string command(const std::string& arguments);
    // Runs command(arguments); answers the exit status and fills *output
    // with standard output and standard error together.
    static int run(const std::string& arguments, std::string* output = nullptr);
    // The same, throwing std::runtime_error unless the command succeeds.
    static std::string openssl(const std::string& arguments);
    // A path quoted for the shell.
    static std::string quote(const std::string& text);

    // The two CA certificates, PEM.
    const std::string& rootCertificate() const { return root_; }
    const std::string& intermediateCertificate() const { return intermediate_; }
    // A file holding both, for -CAfile.
    const std::string& chainFile() const { return chainFile_; }

    // A certificate of the intermediate for a public key ("PUBLIC KEY" PEM);
    // options.expired is refused.
    std::string issueForKey(const std::string& publicKeyPem, const IssueOptions& options = {});
    // A certificate of the intermediate for a PKCS#10 request (PEM); the
    // subject of the options replaces the request's.
    std::string issueForRequest(const std::string& requestPem, const IssueOptions& options = {});
    // A new software key of the kind (genpkey options) certified by the intermediate.
    SoftwareSigner softwareSigner(const std::string& keyOptions, const IssueOptions& options = {});

    // The two authorities.
    enum Authority { root, intermediate };

    // Marks a certificate of the intermediate revoked in its database.
    void revoke(const std::string& certificatePem);
    // An authority's CRL (PEM) as `openssl ca -gencrl` makes it now.
    std::string crl(Authority authority = intermediate);

    // Writes a file of the CA's folder under a fresh name; its path.
    std::string write(const std::string& text, const std::string& suffix = ".pem");
    std::string read(const std::string& path) const;

private:
    // The folder and configuration of one CA ("root" or "intermediate").
    std::string makeAuthority(const std::string& name);
    std::string config(const std::string& authority) const;
    std::string newKey(const std::string& keyOptions);

    softtoken::testing::TempFolder folder_{"openssl-ca"};
    int files_ = 0;
    int serial_ = 0x10000;
    std::string root_;
    std::string intermediate_;
    std::string chainFile_;
};

}  // namespace coretest
