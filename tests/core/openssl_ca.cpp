#include "openssl_ca.h"

#include <sys/stat.h>

#include <stdexcept>

namespace coretest {
namespace {

using softtoken::testing::Bytes;
using softtoken::testing::bytesOf;

// The configuration of one CA: its `openssl ca` database, the policy (a
// common name required, the usual name parts allowed), and the extensions of
// the certificates it issues. Written with the CA's folder in place of %DIR%.
const char* const caConfig = R"([ ca ]
default_ca = authority
[ authority ]
dir = %DIR%
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = default
default_days = 3650
default_crl_days = 30
policy = any_name
unique_subject = no
[ any_name ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
[ req ]
distinguished_name = request_name
[ request_name ]
[ authority_certificate ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ signer_certificate ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// The validity of an expired certificate.
const char* const expiredDates = "-startdate 20200101000000Z -enddate 20210101000000Z";

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

OpensslCa::OpensslCa(const std::string& keyOptions) {
    const std::string rootConfig = makeAuthority("root");
    const std::string intermediateConfig = makeAuthority("intermediate");
    const std::string rootDir = folder_.file("root");
    const std::string intermediateDir = folder_.file("intermediate");

    openssl("genpkey " + keyOptions + " -out " + quote(rootDir + "/ca.key"));
    openssl("req -config " + quote(rootConfig) + " -x509 -new -key " + quote(rootDir + "/ca.key") +
            " -subj '/CN=Test Root CA' -days 3650 -extensions authority_certificate -out " +
            quote(rootDir + "/ca.pem"));

    openssl("genpkey " + keyOptions + " -out " + quote(intermediateDir + "/ca.key"));
    const std::string request = write("", ".csr");
    openssl("req -config " + quote(intermediateConfig) + " -new -key " + quote(intermediateDir + "/ca.key") +
            " -subj '/CN=Test Intermediate CA' -out " + quote(request));
    openssl("ca -config " + quote(rootConfig) + " -batch -notext -extensions authority_certificate -in " +
            quote(request) + " -out " + quote(intermediateDir + "/ca.pem"));

    root_ = read(rootDir + "/ca.pem");
    intermediate_ = read(intermediateDir + "/ca.pem");
    chainFile_ = write(root_ + intermediate_);
}

std::string OpensslCa::command(const std::string& arguments) {
    const size_t end = arguments.find(' ');
    return "openssl " + arguments.substr(0, end) + " -engine gost" +
           (end == std::string::npos ? "" : arguments.substr(end)) + " 2>&1";
}

int OpensslCa::run(const std::string& arguments, std::string* output) {
    return softtoken::testing::runCommand(command(arguments), output);
}

std::string OpensslCa::openssl(const std::string& arguments) {
    std::string output;
    if (run(arguments, &output) != 0)
        throw std::runtime_error("openssl " + arguments + " failed:\n" + output);
    return output;
}

std::string OpensslCa::quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string OpensslCa::makeAuthority(const std::string& name) {
    const std::string dir = folder_.file(name);
    if (mkdir(dir.c_str(), 0700) != 0 || mkdir((dir + "/issued").c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir);
    softtoken::testing::writeFile(dir + "/index.txt", {});
    softtoken::testing::writeFile(dir + "/serial", bytesOf("01\n"));
    softtoken::testing::writeFile(dir + "/crlnumber", bytesOf("01\n"));
    std::string text = caConfig;
    text.replace(text.find("%DIR%"), 5, dir);
    return softtoken::testing::writeFile(config(name), bytesOf(text));
}

std::string OpensslCa::config(const std::string& authority) const {
    return folder_.file(authority + "/ca.cnf");
}

std::string OpensslCa::newKey(const std::string& keyOptions) {
    const std::string key = write("", ".key");
    openssl("genpkey " + keyOptions + " -out " + quote(key));
    return key;
}

std::string OpensslCa::issueForKey(const std::string& publicKeyPem, const IssueOptions& options) {
    if (options.expired) throw std::invalid_argument("expired certificates are issued for requests only");
    const std::string key = write(publicKeyPem);
    const std::string certificate = write("");
    const std::string authority = folder_.file("intermediate");
    // Serials of their own, far from those of the CA's database.
    openssl("x509 -new -force_pubkey " + quote(key) + " -subj " + quote(options.subject) + " -CA " +
            quote(authority + "/ca.pem") + " -CAkey " + quote(authority + "/ca.key") + " -set_serial " +
            std::to_string(serial_++) + " -days 365 -extfile " + quote(config("intermediate")) +
            " -extensions signer_certificate -out " + quote(certificate));
    return read(certificate);
}

std::string OpensslCa::issueForRequest(const std::string& requestPem, const IssueOptions& options) {
    const std::string request = write(requestPem, ".csr");
    const std::string certificate = write("");
    openssl("ca -config " + quote(config("intermediate")) +
            " -batch -notext -extensions signer_certificate -subj " + quote(options.subject) + " " +
            (options.expired ? expiredDates : "-days 365") + " -in " + quote(request) + " -out " +
            quote(certificate));
    return read(certificate);
}

SoftwareSigner OpensslCa::softwareSigner(const std::string& keyOptions, const IssueOptions& options) {
    SoftwareSigner signer;
    signer.keyFile = newKey(keyOptions);
    const std::string request = write("", ".csr");
    openssl("req -config " + quote(config("intermediate")) + " -new -key " + quote(signer.keyFile) +
            " -subj " + quote(options.subject) + " -out " + quote(request));
    signer.certificate = issueForRequest(read(request), options);
    signer.certificateFile = write(signer.certificate);
    return signer;
}

void OpensslCa::revoke(const std::string& certificatePem) {
    openssl("ca -config " + quote(config("intermediate")) + " -revoke " + quote(write(certificatePem)));
}

std::string OpensslCa::crl(Authority authority) {
    const std::string crl = write("", ".crl");
    openssl("ca -config " + quote(config(authority == root ? "root" : "intermediate")) + " -gencrl -out " +
            quote(crl));
    return read(crl);
}

std::string OpensslCa::write(const std::string& text, const std::string& suffix) {
    return folder_.write("file" + std::to_string(files_++) + suffix, bytesOf(text));
}

std::string OpensslCa::read(const std::string& path) const {
    return textOf(softtoken::testing::readFile(path));
}

}  // namespace coretest
