// Test helpers: the openssl command line with the gost engine as the outside
// checker, and coded-error tables. Folders, files and hex come from the
// software token's test fixture.
#pragma once

#include "st_crypto.h"

#include <softtoken_fixture.h>

#include <functional>
#include <string>
#include <vector>

namespace sttest {

using softtoken::crypto::Bytes;
using softtoken::testing::bytesOf;
using softtoken::testing::fromHex;
using softtoken::testing::TempFolder;
using softtoken::testing::toHex;

struct CliResult {
    int status;          // exit status, 0 on success
    std::string output;  // stdout and stderr together
};
// Runs `openssl <args>` (arguments are passed to the shell as written).
CliResult openssl(const std::string& args);

// A call that must throw CryptoError with the given return value.
struct ErrorCase {
    const char* what;
    std::function<void()> call;
    unsigned long rv;
};
void expectCodedErrors(const std::vector<ErrorCase>& cases);

}  // namespace sttest
