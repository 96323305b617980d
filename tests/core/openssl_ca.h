// OpensslCa: the core tests' one certificate authority, run with the openssl
// command line (OpensslCli's runner, every command with "-engine gost") in a
// temporary folder of its own: a self-signed root and an intermediate issued
// by it, each with an `openssl ca` database. The intermediate certifies public
// keys (issueForKey), requests (issueForRequest: expired, with a chosen serial,
// or with the request's own subject and extensions) and new software keys
// (softwareSigner), revokes, and makes CRLs. A failed command throws
// std::runtime_error; nothing here touches the token or the process's OpenSSL.
#pragma once

#include <string>
#include <utility>

#include <softtoken_fixture.h>

#include "openssl_cli.h"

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
    // Tests name a subject and whether it is expired; the rest is set member by member.
    IssueOptions(std::string subject = "/CN=Test Signer", bool expired = false)
        : subject(std::move(subject))
        , expired(expired) {}

    // In openssl's -subj form; empty: the request's own subject, every entry kept.
    std::string subject;
    // Valid from 2020 to 2021 only. Dates are set by `openssl ca`, so only
    // certificates for requests (and software signers) can be expired.
    bool expired;
    std::string serial;  // hexadecimal; empty: one the authority picks
    int days = 365;      // the validity from now of a certificate not expired
    // For requests only: the request's own extensions (with key identifiers)
    // instead of those of a signer.
    bool requestExtensions = false;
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

    // The two CA certificates, PEM.
    const std::string& rootCertificate() const { return root_; }
    const std::string& intermediateCertificate() const { return intermediate_; }
    // A file holding both, for -CAfile.
    const std::string& chainFile() const { return chainFile_; }

    // A certificate of the intermediate for a public key ("PUBLIC KEY" PEM);
    // an empty subject, options.expired and options.requestExtensions are refused.
    std::string issueForKey(const std::string& publicKeyPem, const IssueOptions& options = {});
    // A certificate of the intermediate for a PKCS#10 request (PEM); the
    // subject of the options, unless empty, replaces the request's.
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
