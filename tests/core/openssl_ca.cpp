/*
 * Builds a two-level test certificate authority with the openssl command line and its gost engine:
 * a self-signed root and an intermediate that the root signs, each in its own folder under folder_
 * with an `openssl ca` database and a configuration made from caConfig. Issuing goes through the
 * intermediate. issueForKey signs a bare public key with `x509 -force_pubkey`; issueForRequest
 * runs `ca` on a request; softwareSigner makes a key and a request and hands them to
 * issueForRequest. revoke and crl work on the same databases. Every input and output passes
 * through numbered files that write makes in folder_ and read reads back as text.
 */
#include "openssl_ca.h"

#include <sys/stat.h>

#include <stdexcept>

namespace coretest {
namespace {

using Cli = OpensslCli;

using softtoken::testing::Bytes;
using softtoken::testing::bytesOf;

// The configuration of one CA: its `openssl ca` database, the policy (a
// common name required, the usual name parts allowed), and the extensions of
// the certificates it issues; a request's extensions are copied where the
// section chosen has none of their kind. Written with the CA's folder in
// place of %DIR%.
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
copy_extensions = copy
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
[ requested_certificate ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// The validity of an expired certificate.
const char* const expiredDates = "-startdate 20200101000000Z -enddate 20210101000000Z";

// Copies the bytes one for one into the string, with no decoding, so any NUL byte stays in the
// text.
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The order is needed: makeAuthority creates both folders before genpkey writes a ca.key into
// them, and the root's ca.pem must exist before `ca` with the root configuration signs the
// intermediate's request.
OpensslCa::OpensslCa(const std::string& keyOptions) {
    const std::string rootConfig = makeAuthority("root");
    const std::string intermediateConfig = makeAuthority("intermediate");
    const std::string rootDir = folder_.file("root");
    const std::string intermediateDir = folder_.file("intermediate");

    // The caller's keyOptions go to both authorities, so the root and the intermediate have keys
    // made with the same options.
    Cli::openssl("genpkey -engine gost " + keyOptions + " -out " + Cli::quote(rootDir + "/ca.key"));
    Cli::openssl(
        "req -engine gost -config " + Cli::quote(rootConfig) + " -x509 -new -key " +
        Cli::quote(rootDir + "/ca.key") +
        " -subj '/CN=Test Root CA/O=Kalvern Tests' -days 3650 -extensions authority_certificate -out " +
        Cli::quote(rootDir + "/ca.pem"));

    Cli::openssl("genpkey -engine gost " + keyOptions + " -out " + Cli::quote(intermediateDir + "/ca.key"));
    const std::string request = write("", ".csr");
    Cli::openssl("req -engine gost -config " + Cli::quote(intermediateConfig) + " -new -key " +
                 Cli::quote(intermediateDir + "/ca.key") +
                 " -subj '/CN=Test Intermediate CA/O=Kalvern Tests' -out " + Cli::quote(request));
    // -preserveDN keeps the request's name order rather than the policy's, and
    // authority_certificate makes the intermediate a CA that may sign certificates and lists.
    Cli::openssl("ca -engine gost -config " + Cli::quote(rootConfig) +
                 " -batch -notext -preserveDN -extensions authority_certificate -in " + Cli::quote(request) +
                 " -out " + Cli::quote(intermediateDir + "/ca.pem"));

    root_ = read(rootDir + "/ca.pem");
    intermediate_ = read(intermediateDir + "/ca.pem");
    // chainFile_ holds the root's PEM followed by the intermediate's, in one file.
    chainFile_ = write(root_ + intermediate_);
}

// mkdir fails on a folder that already exists, so each name can be made only once per object; a
// failure throws runtime_error.
std::string OpensslCa::makeAuthority(const std::string& name) {
    const std::string dir = folder_.file(name);
    if (mkdir(dir.c_str(), 0700) != 0 || mkdir((dir + "/issued").c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir);
    // An empty index and serial and crlnumber files holding 01 are what `openssl ca` needs to
    // issue its first certificate and list.
    softtoken::testing::writeFile(dir + "/index.txt", {});
    softtoken::testing::writeFile(dir + "/serial", bytesOf("01\n"));
    softtoken::testing::writeFile(dir + "/crlnumber", bytesOf("01\n"));
    std::string text = caConfig;
    // caConfig holds %DIR% once, on its dir line; the other paths refer to $dir.
    text.replace(text.find("%DIR%"), 5, dir);
    return softtoken::testing::writeFile(config(name), bytesOf(text));
}

// config("root"), for example, names root/ca.cnf in folder_, the file that makeAuthority wrote.
std::string OpensslCa::config(const std::string& authority) const {
    return folder_.file(authority + "/ca.cnf");
}

std::string OpensslCa::newKey(const std::string& keyOptions) {
    const std::string key = write("", ".key");
    Cli::openssl("genpkey -engine gost " + keyOptions + " -out " + Cli::quote(key));
    return key;
}

// The x509 path has no request to copy extensions from and sets no dates but -days, so such
// options are refused rather than ignored.
std::string OpensslCa::issueForKey(const std::string& publicKeyPem, const IssueOptions& options) {
    if (options.subject.empty() || options.expired || options.requestExtensions)
        throw std::invalid_argument(
            "a key's certificate has a subject, a signer's extensions and dates from now");
    const std::string key = write(publicKeyPem);
    const std::string certificate = write("");
    const std::string authority = folder_.file("intermediate");
    // Serials of their own, far from those of the CA's database, unless given.
    const std::string serial = options.serial.empty() ? std::to_string(serial_++) : "0x" + options.serial;
    Cli::openssl("x509 -engine gost -new -force_pubkey " + Cli::quote(key) + " -subj " +
                 Cli::quote(options.subject) + " -CA " + Cli::quote(authority + "/ca.pem") + " -CAkey " +
                 Cli::quote(authority + "/ca.key") + " -set_serial " + serial + " -days " +
                 std::to_string(options.days) + " -extfile " + Cli::quote(config("intermediate")) +
                 " -extensions signer_certificate -out " + Cli::quote(certificate));
    return read(certificate);
}

std::string OpensslCa::issueForRequest(const std::string& requestPem, const IssueOptions& options) {
    const std::string request = write(requestPem, ".csr");
    const std::string certificate = write("");
    // Overwrites the intermediate's serial file, so this `ca` run uses it; an odd length gets a
    // leading zero, "2B3" becoming "02B3".
    if (!options.serial.empty()) {
        // The database's next serial, in the even number of digits it reads.
        const std::string serial = (options.serial.size() % 2 ? "0" : "") + options.serial + "\n";
        softtoken::testing::writeFile(folder_.file("intermediate/serial"), bytesOf(serial));
    }
    // With no subject the request's own is kept. requested_certificate has no key usage of its
    // own, so copy_extensions copies the request's. expired replaces -days with fixed dates in the
    // past.
    Cli::openssl("ca -engine gost -config " + Cli::quote(config("intermediate")) +
                 " -batch -notext -preserveDN" +
                 (options.subject.empty() ? "" : " -subj " + Cli::quote(options.subject)) + " -extensions " +
                 (options.requestExtensions ? "requested_certificate " : "signer_certificate ") +
                 (options.expired ? expiredDates : "-days " + std::to_string(options.days)) + " -in " +
                 Cli::quote(request) + " -out " + Cli::quote(certificate));
    return read(certificate);
}

// Returns the new key's path, the issued PEM and the path of a file that holds it; options, serial
// included, go on to issueForRequest.
SoftwareSigner OpensslCa::softwareSigner(const std::string& keyOptions, const IssueOptions& options) {
    SoftwareSigner signer;
    signer.keyFile = newKey(keyOptions);
    const std::string request = write("", ".csr");
    Cli::openssl("req -engine gost -config " + Cli::quote(config("intermediate")) + " -new -key " +
                 Cli::quote(signer.keyFile) + " -subj " + Cli::quote(options.subject) + " -out " +
                 Cli::quote(request));
    signer.certificate = issueForRequest(read(request), options);
    signer.certificateFile = write(signer.certificate);
    return signer;
}

// Marks the certificate revoked in the intermediate's database only; it shows in the next
// crl(intermediate).
void OpensslCa::revoke(const std::string& certificatePem) {
    Cli::openssl("ca -engine gost -config " + Cli::quote(config("intermediate")) + " -revoke " +
                 Cli::quote(write(certificatePem)));
}

// root selects the root's database; any other value selects the intermediate's.
std::string OpensslCa::crl(Authority authority) {
    const std::string crl = write("", ".crl");
    Cli::openssl("ca -engine gost -config " +
                 Cli::quote(config(authority == root ? "root" : "intermediate")) + " -gencrl -out " +
                 Cli::quote(crl));
    return read(crl);
}

// files_ gives each file a new name, file0, file1 and so on, so no earlier input or output is
// overwritten.
std::string OpensslCa::write(const std::string& text, const std::string& suffix) {
    return folder_.write("file" + std::to_string(files_++) + suffix, bytesOf(text));
}

std::string OpensslCa::read(const std::string& path) const {
    return textOf(softtoken::testing::readFile(path));
}

}  // namespace coretest
