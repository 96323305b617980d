// The browser's work folder: pages read and write plain names inside it and nowhere else, and no
// link is followed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_folder.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WorkFolderTest : public ::testing::Test {
protected:
    // Each test gets a new temporary base; the work folder is its "files" subfolder.
    void SetUp() override {
        base_ = Browser::makeTemporaryFolder("work-folder-test");
        folder_ = Browser::WorkFolder(base_ + "/files");
    }
    // Removing the whole base also removes the "outside" file the link test makes.
    void TearDown() override { Browser::removeFolder(base_); }

    // The message of the refusal, or "" when the call succeeded.
    template <class F>
    std::string refusal(F f) {
        // Only runtime_error counts as a refusal; any other exception escapes and fails the test.
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    std::string base_;
    Browser::WorkFolder folder_;
};

TEST_F(WorkFolderTest, WritesAndReadsPlainNamesOnly) {
    // A four-byte text with a NUL and a newline, so the round trip must be byte-exact rather than
    // stopping at the NUL.
    folder_.write("request-1.pem", std::string("a\0b\n", 4));
    EXPECT_EQ(folder_.read("request-1.pem"), std::string("a\0b\n", 4));
    EXPECT_EQ(contents(base_ + "/files/request-1.pem"), std::string("a\0b\n", 4));
    struct stat info;
    ASSERT_EQ(stat((base_ + "/files/request-1.pem").c_str(), &info), 0);
    // Written files are readable and writable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Writing empty content replaces the old bytes instead of leaving them.
    folder_.write("request-1.pem", "");
    EXPECT_EQ(folder_.read("request-1.pem"), "");

    // Refused: empty and dot names, path separators, a leading dot, space, backslash, control
    // characters and 129 characters; 128 characters pass, so that is the longest name.
    const std::vector<std::string> refused = {"",        ".",   "..",   "../x", "/etc/passwd",        "a/b",
                                              ".hidden", "a b", "a\\b", "x\n",  std::string(129, 'a')};
    for (const std::string& name : refused) {
        EXPECT_FALSE(Browser::WorkFolder::validName(name)) << name;
        EXPECT_NE(refusal([&] { folder_.write(name, "x"); }).find("not a plain file name"), std::string::npos)
            << name;
        EXPECT_NE(refusal([&] { folder_.read(name); }).find("not a plain file name"), std::string::npos)
            << name;
    }
    // The refused "../x" write must not have created a file beside the work folder.
    EXPECT_FALSE(fs::exists(base_ + "/x"));
    EXPECT_TRUE(Browser::WorkFolder::validName(std::string(128, 'a')));
}

TEST_F(WorkFolderTest, FollowsNoLinkAndReadsOnlyRegularFiles) {
    const std::string outside = base_ + "/outside";
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, base_ + "/files/link");
    fs::create_directory(base_ + "/files/folder");

    // A link, a folder and a missing name are each refused on reading.
    EXPECT_NE(refusal([&] { folder_.read("link"); }), "");
    EXPECT_NE(refusal([&] { folder_.read("folder"); }), "");
    EXPECT_NE(refusal([&] { folder_.read("missing"); }), "");
    // Writing replaces the link itself; what it pointed to stays as it was.
    folder_.write("link", "new");
    // The write left a regular file where the link was.
    EXPECT_FALSE(fs::is_symlink(base_ + "/files/link"));
    EXPECT_EQ(contents(outside), "secret");
    EXPECT_EQ(folder_.read("link"), "new");
    // A folder in the way is not replaced by a write.
    EXPECT_NE(refusal([&] { folder_.write("folder", "x"); }), "");
}

TEST(WorkFolder, WithoutAFolderRefusesEverything) {
    // A default-constructed WorkFolder has no folder, so every read and write is refused.
    Browser::WorkFolder none;
    EXPECT_THROW(none.read("a"), std::runtime_error);
    EXPECT_THROW(none.write("a", "b"), std::runtime_error);
}

}  // namespace
