// The GOST R 34.10 parameter sets the token knows, with the openssl command
// line's names for generating keys on them.
#pragma once

#include "cli.h"

#include <gtest/gtest.h>

#include <string>

namespace sttest {

struct GostCase {
    const char* name;
    softtoken::crypto::GostKind kind;
    const char* oidHex;        // DER of the parameter set OID
    const char* cliAlgorithm;  // genpkey -algorithm
    const char* cliParamset;   // genpkey -pkeyopt paramset:
    size_t size() const { return kind == softtoken::crypto::GostKind::G2012_512 ? 64 : 32; }
    Bytes oid() const { return fromHex(oidHex); }
};

inline const GostCase kGostCases[] = {
    {"G2001_A", softtoken::crypto::GostKind::G2001, "06072a850302022301", "gost2001", "A"},
    {"G2001_B", softtoken::crypto::GostKind::G2001, "06072a850302022302", "gost2001", "B"},
    {"G2001_C", softtoken::crypto::GostKind::G2001, "06072a850302022303", "gost2001", "C"},
    {"G2001_XA", softtoken::crypto::GostKind::G2001, "06072a850302022400", "gost2001", "XA"},
    {"G2001_XB", softtoken::crypto::GostKind::G2001, "06072a850302022401", "gost2001", "XB"},
    {"G2012_256_A", softtoken::crypto::GostKind::G2012_256, "06072a850302022301", "gost2012_256", "A"},
    {"G2012_256_XB", softtoken::crypto::GostKind::G2012_256, "06072a850302022401", "gost2012_256", "XB"},
    {"G2012_512_A", softtoken::crypto::GostKind::G2012_512, "06092a8503070102010201", "gost2012_512", "A"},
    {"G2012_512_B", softtoken::crypto::GostKind::G2012_512, "06092a8503070102010202", "gost2012_512", "B"},
};

inline void PrintTo(const GostCase& c, std::ostream* os) {
    *os << c.name;
}
inline std::string gostCaseName(const ::testing::TestParamInfo<GostCase>& info) {
    return info.param.name;
}

// A key pair made by the command line: its files and its values in the
// token's byte order.
struct CliGostKey {
    std::string privatePem;  // file names
    std::string publicPem;
    softtoken::crypto::GostKeyPair values;
};
CliGostKey cliGostKey(const TempFolder& dir, const GostCase& c, const std::string& name);

// Writes our key pair as PEM files named <name>.pem / <name>_pub.pem.
void writeGostPems(const TempFolder& dir, const GostCase& c, const softtoken::crypto::GostKeyPair& key,
                   const std::string& name);

}  // namespace sttest
