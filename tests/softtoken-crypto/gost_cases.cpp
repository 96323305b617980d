/*
 * Helpers shared by the GOST tests for moving key pairs between this layer and the openssl command
 * line with the gost engine. cliGostKey has the command line generate a key on a case's parameter
 * set and write private and public PEMs into the temp folder. It then reads the key's text dump
 * and turns the printed big-endian hex private value and X, Y coordinates into fixed-width
 * little-endian bytes. writeGostPems goes the other way, writing a key pair from this layer as
 * PEMs with the layer's own encoders.
 */
#include "gost_cases.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace sttest {

namespace {

// Little-endian value of a big-endian hex number, padded to size bytes.
Bytes leFromHex(std::string hexDigits, size_t size) {
    // A leading zero makes an odd-length number whole bytes, e.g. "ABC" becomes "0ABC", read as 0A
    // BC.
    if (hexDigits.size() % 2) hexDigits.insert(0, "0");
    Bytes be = fromHex(hexDigits);
    if (be.size() > size) throw std::runtime_error("value too long");
    // Left-pads with zeros to size and then reverses; with size 4, 0A BC becomes 00 00 0A BC and
    // then BC 0A 00 00.
    be.insert(be.begin(), size - be.size(), 0);
    std::reverse(be.begin(), be.end());
    return be;
}

std::string field(const std::string& text, const char* label) {
    std::smatch m;
    // Takes the first run of hex digits right after the label, and throws with the whole text if
    // there is none.
    if (!std::regex_search(text, m, std::regex(std::string(label) + "([0-9A-Fa-f]+)")))
        throw std::runtime_error(std::string("no ") + label + " in: " + text);
    return m[1];
}

}  // namespace

CliGostKey cliGostKey(const TempFolder& dir, const GostCase& c, const std::string& name) {
    CliGostKey key{dir.file(name + ".pem"), dir.file(name + "_pub.pem"), {}};
    CliResult r = openssl(std::string("genpkey -engine gost -algorithm ") + c.cliAlgorithm +
                          " -pkeyopt paramset:" + c.cliParamset + " -out '" + key.privatePem + "'");
    if (r.status != 0) throw std::runtime_error(r.output);
    r = openssl("pkey -engine gost -in '" + key.privatePem + "' -pubout -out '" + key.publicPem + "'");
    if (r.status != 0) throw std::runtime_error(r.output);
    r = openssl("pkey -engine gost -in '" + key.privatePem + "' -text -noout");
    key.values.privateValue = leFromHex(field(r.output, "Private key: "), c.size());
    // The public value is X followed by Y, each c.size() bytes, so 64 bytes for 256-bit cases and
    // 128 for 512-bit ones.
    key.values.publicValue = leFromHex(field(r.output, "X:"), c.size());
    const Bytes y = leFromHex(field(r.output, "Y:"), c.size());
    key.values.publicValue.insert(key.values.publicValue.end(), y.begin(), y.end());
    return key;
}

void writeGostPems(const TempFolder& dir, const GostCase& c, const softtoken::crypto::GostKeyPair& key,
                   const std::string& name) {
    dir.write(name + ".pem", softtoken::crypto::gostPrivateKeyPem(c.kind, c.oid(), key.privateValue));
    dir.write(name + "_pub.pem", softtoken::crypto::gostPublicKeyPem(c.kind, c.oid(), key.publicValue));
}

}  // namespace sttest
