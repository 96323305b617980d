// Browser processes started side by side over one kept plug-in folder each copy the plug-in there.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes; a file that cannot be opened gives an empty string, which then
// fails the equality checks.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PluginFolder, ProcessesCopyIntoOneFolderAtOnce) {
    std::string base = Browser::makeTemporaryFolder("plugin-folder-test");
    fs::create_directories(base + "/source");
    // The payloads are 4 << 20 = 4194304 and 1 << 20 = 1048576 bytes, so a copy cut short or mixed
    // with another process's copy shows up in the byte comparisons.
    const std::string image(4 << 20, 'i'), module(1 << 20, 'm');
    std::ofstream(base + "/source/npImage", std::ios::binary) << image;
    // The module beside the image is expected to be carried into the kept folder along with it.
    std::ofstream(base + "/source/libmodule.dylib", std::ios::binary) << module;
    const int processes = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        // Each child copies five times and reports only through its exit status; a thrown
        // exception becomes status 1.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                for (int round = 0; round < 5; ++round)
                    Browser::copyPluginFolder(base + "/source/npImage", base + "/kept");
            } catch (...) {
                status = 1;
            }
            // _exit skips the exit handlers and buffered streams the child inherited, so the
            // parent's test framework state is not torn down twice.
            _exit(status);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        // A child that exits nonzero or dies from a signal fails the expectation.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process could not copy the plug-in";
    }
    EXPECT_EQ(contents(base + "/kept/npImage"), image);
    EXPECT_EQ(contents(base + "/kept/libmodule.dylib"), module);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base + "/kept")) names.push_back(entry.path().filename());
    // Exactly the two plug-in files may remain; a temporary file left by any copier would raise
    // the count.
    EXPECT_EQ(names.size(), 2u) << "copies left behind";
    Browser::removeFolder(base);
}

}  // namespace
