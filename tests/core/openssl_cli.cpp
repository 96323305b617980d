/*
 * Runs the openssl tool through the fixture's command runner, with standard error joined to
 * standard output, and wraps its checks and printouts for the tests. Each object method writes its
 * input into the object's folder under one fixed name per kind of call and hands that path to the
 * tool. certificateFields parses the tool's printout line by line, giving the indented lines of
 * each name to nameEntries.
 */
#include "openssl_cli.h"

#include <sstream>
#include <stdexcept>

namespace coretest {

namespace {

// The entries of a name printed one per line (sep_multiline); the entries of
// a multi-valued one share a line, joined by " + ".
std::vector<std::string> nameEntries(std::istringstream& lines) {
    std::vector<std::string> entries;
    std::string line;
    // Stops at the first line not starting with a space (or at the end, where peek answers EOF),
    // so it reads only the indented entries printed under "issuer=" or "subject=".
    while (lines.peek() == ' ' && std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of(' '));
        // "commonName=A + serialNumber=1" becomes two entries; erasing at + 3 also drops the
        // separator before the next search.
        for (size_t at; (at = line.find(" + ")) != std::string::npos; line.erase(0, at + 3))
            entries.push_back(line.substr(0, at));
        entries.push_back(line);
    }
    return entries;
}

}  // namespace

std::string OpensslCli::command(const std::string& arguments) {
    return "openssl " + arguments + " 2>&1";
}

int OpensslCli::run(const std::string& arguments, std::string* output) {
    return softtoken::testing::runCommand(command(arguments), output);
}

std::string OpensslCli::openssl(const std::string& arguments) {
    std::string output;
    if (run(arguments, &output) != 0)
        throw std::runtime_error("openssl " + arguments + " failed:\n" + output);
    return output;
}

std::string OpensslCli::quote(const std::string& text) {
    std::string quoted = "'";
    // A single quote ends the quoting, is escaped, and quoting starts again: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void OpensslCli::makeRecipient(const std::string& name, const std::string& algorithm,
                               const std::string& parameter) const {
    const bool rsa = algorithm == "RSA";
    // An empty parameter takes the defaults, 1024 bits for RSA or parameter set A for the GOST
    // kinds.
    const std::string option = rsa ? "rsa_keygen_bits:" + (parameter.empty() ? "1024" : parameter)
                                   : "paramset:" + (parameter.empty() ? "A" : parameter);
    openssl("genpkey -engine gost -algorithm " + algorithm + " -pkeyopt " + option + " -out " +
            file(name + ".key"));
    openssl("req -x509 -engine gost -key " + file(name + ".key") + " -subj /CN=" + name + " -days 30 -out " +
            file(name + ".pem"));
}

std::string OpensslCli::publicKeyOf(const std::string& certificatePem, const std::string& name) const {
    // The certificate is written to name.crt and the public key extracted to name.pub, both left
    // in the folder.
    write(name + ".crt", certificatePem);
    openssl("x509 -engine gost -in " + file(name + ".crt") + " -pubkey -noout -out " + file(name + ".pub"));
    return file(name + ".pub");
}

std::string OpensslCli::write(const std::string& name, const std::string& text) const {
    return folder_.write(name, softtoken::testing::Bytes(text.begin(), text.end()));
}

bool OpensslCli::requestVerifies(const std::string& requestPem) const {
    // The tool's exit status alone does not tell a failed check; its verdict does.
    std::string output;
    const int status = run("req -engine gost -verify -noout -in " + write("verify.csr", requestPem), &output);
    return status == 0 && output.find("self-signature verify OK") != std::string::npos;
}

std::string OpensslCli::requestText(const std::string& requestPem) const {
    return openssl("req -engine gost -noout -text -nameopt sep_multiline,lname,utf8 -in " +
                   write("text.csr", requestPem));
}

std::string OpensslCli::requestStructure(const std::string& requestPem) const {
    return openssl("asn1parse -in " + write("structure.csr", requestPem));
}

OpensslCli::CertificateFields OpensslCli::certificateFields(const std::string& certificatePem) const {
    const std::string output =
        openssl("x509 -engine gost -noout -issuer -subject -serial -dates -nameopt sep_multiline,lname,utf8 "
                "-dateopt iso_8601 -in " +
                write("fields.pem", certificatePem));
    CertificateFields fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        // Lines without '=' cannot be fields and are skipped.
        if (equals == std::string::npos) continue;
        const std::string field = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // nameEntries consumes the name's entry lines here, so "commonName=..." lines are never
        // taken for fields by this loop.
        if (field == "issuer") fields.issuer = nameEntries(lines);
        if (field == "subject") fields.subject = nameEntries(lines);
        // The value is kept as printed, after the first '=' only.
        if (field == "serial") fields.serial = value;
        if (field == "notBefore") fields.notBefore = value;
        if (field == "notAfter") fields.notAfter = value;
    }
    return fields;
}

}  // namespace coretest
