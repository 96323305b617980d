// klbrowser --plugin <image or folder> [--private-folder] [--deadline-ms <ms>] <page.js>...
// Runs the pages against the plug-in; exits 0 when the page called done() without failures.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "browser.h"

int main(int argc, char** argv) {
    Browser::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
            options.plugin = argv[++i];
        } else if (std::strcmp(argv[i], "--private-folder") == 0) {
            options.privateFolder = true;
        } else if (std::strcmp(argv[i], "--deadline-ms") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long long ms = std::strtoll(argv[++i], &end, 10);
            if (!end || *end || ms <= 0) {
                std::cerr << "klbrowser: bad deadline " << argv[i] << std::endl;
                return Browser::LoadFailed;
            }
            options.deadline = std::chrono::milliseconds(ms);
        } else {
            options.pages.emplace_back(argv[i]);
        }
    }
    if (options.plugin.empty() || options.pages.empty()) {
        std::cerr << "usage: klbrowser --plugin <image or folder> [--private-folder] [--deadline-ms <ms>] "
                     "<page.js>..."
                  << std::endl;
        return Browser::LoadFailed;
    }
    return Browser::run(options);
}
