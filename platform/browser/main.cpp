// klbrowser --plugin <bundle, folder or image> [--private-folder | --plugin-folder <folder>]
//           [--private-token-state | --token-state <folder>] [--work-folder <folder>]
//           [--deadline-ms <ms>] <page.js>...
// Runs the pages against the plug-in; exits 0 when the page called done() without failures.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "browser.h"

namespace {
const char kUsage[] = "usage: klbrowser --plugin <bundle, folder or image> "
                      "[--private-folder | --plugin-folder <folder>] "
                      "[--private-token-state | --token-state <folder>] [--work-folder <folder>] "
                      "[--deadline-ms <ms>] <page.js>...";
}  // namespace

int main(int argc, char** argv) {
    Browser::Options options;
    for (int i = 1; i < argc; ++i) {
        // A value option given as the last argument fails this test and falls through to the "--"
        // branch, so it is reported as an unknown option.
        bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--plugin") == 0 && hasValue) {
            options.plugin = argv[++i];
        } else if (std::strcmp(argv[i], "--private-folder") == 0) {
            options.privateFolder = true;
        } else if (std::strcmp(argv[i], "--plugin-folder") == 0 && hasValue) {
            options.pluginFolder = argv[++i];
        } else if (std::strcmp(argv[i], "--private-token-state") == 0) {
            options.privateTokenState = true;
        } else if (std::strcmp(argv[i], "--token-state") == 0 && hasValue) {
            options.tokenState = argv[++i];
        } else if (std::strcmp(argv[i], "--work-folder") == 0 && hasValue) {
            options.workFolder = argv[++i];
        } else if (std::strcmp(argv[i], "--deadline-ms") == 0 && hasValue) {
            char* end = nullptr;
            // The whole argument must be base-10 digits, since end has to reach the terminator. So
            // "500ms" fails, and so do "" (it parses as 0), zero and negative values.
            long long ms = std::strtoll(argv[++i], &end, 10);
            if (!end || *end || ms <= 0) {
                std::cerr << "klbrowser: bad deadline " << argv[i] << std::endl;
                // Bad arguments exit with LoadFailed (3), the same status as a plug-in that cannot
                // be loaded.
                return Browser::LoadFailed;
            }
            options.deadline = std::chrono::milliseconds(ms);
        } else if (std::strncmp(argv[i], "--", 2) == 0) {
            std::cerr << "klbrowser: unknown option " << argv[i] << "\n" << kUsage << std::endl;
            return Browser::LoadFailed;
        } else {
            // Any argument not starting with "--" is a page script, and the scripts are kept in
            // command-line order.
            options.pages.emplace_back(argv[i]);
        }
    }
    // The private and named forms of the plug-in folder exclude each other, and so do those of the
    // token state. Choosing both, or leaving out --plugin or every page, prints the usage and
    // exits with LoadFailed.
    bool twoFolders = options.privateFolder && !options.pluginFolder.empty();
    bool twoStates = options.privateTokenState && !options.tokenState.empty();
    if (options.plugin.empty() || options.pages.empty() || twoFolders || twoStates) {
        std::cerr << kUsage << std::endl;
        return Browser::LoadFailed;
    }
    // The Outcome value is the exit status: 0 passed, 1 failed, 2 timed out, 3 load failed.
    return Browser::run(options);
}
