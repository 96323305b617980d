/*
 * Runs the openssl command line with its output captured, and checks tables of calls that must
 * each throw CryptoError with a given return value.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace sttest {

CliResult openssl(const std::string& args) {
    CliResult result{0, {}};
    // The program path is single-quoted so that a path with spaces reaches the shell as one word,
    // and 2>&1 puts stderr into the captured output too.
    result.status = softtoken::testing::runCommand(std::string("'") + KL_OPENSSL_CLI + "' " + args + " 2>&1",
                                                   &result.output);
    return result;
}

void expectCodedErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        try {
            c.call();
            // A call that returns without throwing is a failure; an exception of another type is
            // not caught here and ends the test.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const softtoken::crypto::CryptoError& e) {
            EXPECT_EQ(e.rv(), c.rv) << c.what;
        }
    }
}

}  // namespace sttest
