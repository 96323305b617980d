#include "openssl_cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace coretest {

namespace {

const std::string kOpenssl = "openssl ";

// The entries of a name printed one per line (sep_multiline); the entries of
// a multi-valued one share a line, joined by " + ".
std::vector<std::string> nameEntries(std::istringstream& lines) {
    std::vector<std::string> entries;
    std::string line;
    while (lines.peek() == ' ' && std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of(' '));
        for (size_t at; (at = line.find(" + ")) != std::string::npos; line.erase(0, at + 3))
            entries.push_back(line.substr(0, at));
        entries.push_back(line);
    }
    return entries;
}

}  // namespace

OpensslCli::OpensslCli(std::string caSubject)
    : caSubject_(std::move(caSubject)) {}

void OpensslCli::makeAuthority() const {
    if (authorityMade_) return;
    std::string output;
    EXPECT_EQ(run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                      folder_.file("ca.key") + " -out " + folder_.file("ca.pem") + " -days 3650 -subj '" +
                      caSubject_ + "'",
                  &output),
              0)
        << output;
    authorityMade_ = true;
}

int OpensslCli::run(const std::string& arguments, std::string* output) const {
    return softtoken::testing::runCommand(kOpenssl + arguments + " 2>&1", output);
}

std::string OpensslCli::run(const std::string& arguments) const {
    std::string output;
    const std::string errors = file("openssl.err");
    const int status = softtoken::testing::runCommand(kOpenssl + arguments + " 2>" + errors, &output);
    EXPECT_EQ(status, 0) << "openssl " << arguments << "\n" << read("openssl.err");
    return output;
}

void OpensslCli::makeRecipient(const std::string& name, const std::string& algorithm) const {
    const bool rsa = algorithm == "RSA";
    run("genpkey -engine gost -algorithm " + algorithm +
        (rsa ? " -pkeyopt rsa_keygen_bits:1024" : " -pkeyopt paramset:A") + " -out " + file(name + ".key"));
    run("req -x509 -engine gost -key " + file(name + ".key") + " -subj /CN=" + name + " -days 30 -out " +
        file(name + ".pem"));
}

std::string OpensslCli::publicKeyOf(const std::string& certificatePem, const std::string& name) const {
    write(name + ".crt", certificatePem);
    run("x509 -engine gost -in " + file(name + ".crt") + " -pubkey -noout -out " + file(name + ".pub"));
    return file(name + ".pub");
}

std::string OpensslCli::write(const std::string& name, const std::string& text) const {
    return folder_.write(name, softtoken::testing::Bytes(text.begin(), text.end()));
}

bool OpensslCli::requestVerifies(const std::string& requestPem) const {
    // The tool's exit status does not tell a failed check; its verdict does.
    std::string output;
    run("req -engine gost -verify -noout -in " + write("verify.csr", requestPem), &output);
    return output.find("self-signature verify OK") != std::string::npos;
}

std::string OpensslCli::requestText(const std::string& requestPem) const {
    std::string output;
    EXPECT_EQ(run("req -engine gost -noout -text -nameopt sep_multiline,lname,utf8 -in " +
                      write("text.csr", requestPem),
                  &output),
              0)
        << output;
    return output;
}

std::string OpensslCli::requestStructure(const std::string& requestPem) const {
    std::string output;
    EXPECT_EQ(run("asn1parse -in " + write("structure.csr", requestPem), &output), 0) << output;
    return output;
}

std::string OpensslCli::issue(const std::string& requestPem, const std::string& serialHex, int days) const {
    makeAuthority();
    const std::string certificate = folder_.file("issued.pem");
    std::string output;
    EXPECT_EQ(run("x509 -req -engine gost -in " + write("issue.csr", requestPem) + " -CA " +
                      folder_.file("ca.pem") + " -CAkey " + folder_.file("ca.key") + " -set_serial 0x" +
                      serialHex + " -days " + std::to_string(days) + " -copy_extensions copy -out " +
                      certificate,
                  &output),
              0)
        << output;
    const softtoken::testing::Bytes bytes = folder_.read("issued.pem");
    return std::string(bytes.begin(), bytes.end());
}

OpensslCli::CertificateFields OpensslCli::certificateFields(const std::string& certificatePem) const {
    std::string output;
    EXPECT_EQ(
        run("x509 -engine gost -noout -issuer -subject -serial -dates -nameopt sep_multiline,lname,utf8 "
            "-dateopt iso_8601 -in " +
                write("fields.pem", certificatePem),
            &output),
        0)
        << output;
    CertificateFields fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string field = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (field == "issuer") fields.issuer = nameEntries(lines);
        if (field == "subject") fields.subject = nameEntries(lines);
        if (field == "serial") fields.serial = value;
        if (field == "notBefore") fields.notBefore = value;
        if (field == "notAfter") fields.notAfter = value;
    }
    return fields;
}

}  // namespace coretest
