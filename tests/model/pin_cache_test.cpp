// The PIN cache file: contents and format, error behaviour, the protections
// of a file that holds PINs, and sharing between processes.
#include <gtest/gtest.h>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Exception.h"
#include "PinCache.h"

namespace fs = std::filesystem;

namespace {

class PinCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/model-pcache-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        dir = folder;
        lock = "klmodel-pcache-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override {
        ::sem_unlink(("/" + lock).c_str());
        fs::remove_all(dir);
    }

    std::string path() const { return dir + "/pcache"; }

    std::string contents() const {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write(const std::string& text) const {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    }

    mode_t mode(const std::string& file) const {
        struct stat st {};
        EXPECT_EQ(0, ::stat(file.c_str(), &st)) << file;
        return st.st_mode & 07777;
    }

    // A cache file holding one entry, as the cache writes it.
    std::string validFile() {
        PinCache(dir, lock).save("SERIAL", "1234");
        return contents();
    }

    std::string dir;
    std::string lock;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs body in a child process; the child's exit status is body's result.
int inChild(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {}
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PinCacheTest, FileStaysEmptyUntilFirstSave) {
    PinCache cache(dir, lock);
    ASSERT_TRUE(fs::exists(path()));
    EXPECT_EQ(0u, fs::file_size(path()));
    EXPECT_FALSE(cache.load("SERIAL"));
    EXPECT_FALSE(cache.remove("SERIAL"));
    EXPECT_EQ(0u, fs::file_size(path()));
    cache.save("SERIAL", "1234");
    EXPECT_GT(fs::file_size(path()), 0u);
}

TEST_F(PinCacheTest, SaveReplacesAndRemoveDrops) {
    PinCache cache(dir, lock);
    cache.save("A", "1111");
    cache.save("B", "2222");
    cache.save("A", "3333");
    EXPECT_EQ(std::string("3333"), cache.load("A").value_or(""));
    EXPECT_EQ(std::string("2222"), cache.load("B").value_or(""));
    const std::string file = contents();
    EXPECT_EQ(file.find("<first>A</first>"), file.rfind("<first>A</first>"));

    EXPECT_TRUE(cache.remove("A"));
    EXPECT_FALSE(cache.load("A"));
    EXPECT_FALSE(cache.remove("A"));
    EXPECT_TRUE(cache.load("B"));
}

TEST_F(PinCacheTest, RemovingAnAbsentKeyLeavesTheFileAsItWas) {
    PinCache cache(dir, lock);
    cache.save("A", "1111");
    const std::string before = contents();
    struct stat st {};
    ASSERT_EQ(0, ::stat(path().c_str(), &st));
    EXPECT_FALSE(cache.remove("B"));
    EXPECT_EQ(before, contents());
    // Not even rewritten with the same bytes: a rewrite replaces the file.
    const ino_t inode = st.st_ino;
    ASSERT_EQ(0, ::stat(path().c_str(), &st));
    EXPECT_EQ(inode, st.st_ino);
}

TEST_F(PinCacheTest, PinsRoundTripThroughTheFile) {
    std::string everyByte;
    for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
    const std::map<std::string, std::string> entries = {
        {"S", everyByte},                                // every byte, serial of one byte
        {"0123456789", std::string(100, 'p')},           // longer than the mask and the serial
        {"<&>\"' \t\r\n", std::string("<&>\"'\0x", 7)},  // XML special characters
        {"EMPTY-PIN", ""},
        {std::string("\xff\x00\x01", 3), everyByte},
    };
    {
        PinCache cache(dir, lock);
        for (const auto& [key, pin] : entries) cache.save(key, pin);
    }
    PinCache reader(dir, lock);
    for (const auto& [key, pin] : entries) {
        SCOPED_TRACE(key);
        EXPECT_EQ(pin, reader.load(key).value_or("<none>"));
    }
}

TEST_F(PinCacheTest, StoredPinIsScrambledWithRepeatingMaskAndSerial) {
    const std::string key = "abc";
    const std::string pin(70, 'p');
    PinCache(dir, lock).save(key, pin);

    std::ifstream in(path(), std::ios::binary);
    boost::archive::xml_iarchive archive(in, 0);
    int version = 0;
    std::map<std::string, std::string> stored;
    archive >> boost::serialization::make_nvp("kVersion", version);
    archive >> boost::serialization::make_nvp("pins", stored);
    EXPECT_EQ(1, version);
    ASSERT_EQ(1u, stored.count(key));
    const std::string scrambled = stored[key];
    ASSERT_EQ(pin.size(), scrambled.size());
    EXPECT_NE(pin, scrambled);
    // What remains after removing PIN and serial is the mask: it repeats every 32 bytes.
    for (std::size_t i = 0; i + 32 < pin.size(); ++i)
        EXPECT_EQ(scrambled[i] ^ pin[i] ^ key[i % key.size()],
                  scrambled[i + 32] ^ pin[i + 32] ^ key[(i + 32) % key.size()])
            << i;
}

TEST_F(PinCacheTest, FileIsAnXmlArchiveOfVersionAndMap) {
    PinCache cache(dir, lock);
    cache.save("B", "2");
    cache.save("A", "1");
    const std::string file = contents();
    for (const char* part :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", "<!DOCTYPE boost_serialization>",
          "<boost_serialization signature=\"serialization::archive\" version=\"", "<kVersion>1</kVersion>",
          "<pins class_id=", "<count>2</count>", "<item_version>0</item_version>",
          "</boost_serialization>"}) {
        EXPECT_NE(std::string::npos, file.find(part)) << part;
    }
    EXPECT_LT(file.find("<first>A</first>"), file.find("<first>B</first>"));
}

TEST_F(PinCacheTest, UnsupportedVersionRaisesAndKeepsTheFile) {
    const std::string version2 = replaceAll(validFile(), "<kVersion>1<", "<kVersion>2<");
    write(version2);
    PinCache cache(dir, lock);
    const std::function<void()> calls[] = {
        [&] { cache.save("OTHER", "1"); },
        [&] { cache.load("SERIAL"); },
        [&] { cache.remove("SERIAL"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "accepted version 2";
        } catch (const InternalErrorException& e) {
            EXPECT_EQ(11, e.errorCode());
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(nullptr, comment);
            EXPECT_EQ("Unsupported version of cache file", *comment);
        }
        EXPECT_EQ(version2, contents());
    }
}

TEST_F(PinCacheTest, FirstElementIsReadWhateverItsName) {
    const std::string original = validFile();
    for (const char* name : {"version", "x"}) {
        write(replaceAll(original, "kVersion>", std::string(name) + ">"));
        EXPECT_EQ(std::string("1234"), PinCache(dir, lock).load("SERIAL").value_or("")) << name;
    }
}

// Files written by earlier installations carry an older archive version in
// their header (13); they are read as they are.
TEST_F(PinCacheTest, FileWithAnOlderArchiveVersionIsRead) {
    const std::string current = validFile();
    const std::string marker = "signature=\"serialization::archive\" version=\"";
    const std::size_t at = current.find(marker);
    ASSERT_NE(std::string::npos, at);
    const std::size_t digits = at + marker.size();
    std::string older = current;
    older.replace(digits, current.find('"', digits) - digits, "13");
    write(older);
    PinCache cache(dir, lock);
    EXPECT_EQ(std::string("1234"), cache.load("SERIAL").value_or(""));
    cache.save("OTHER", "5678");
    EXPECT_EQ(std::string("1234"), cache.load("SERIAL").value_or(""));
}

TEST_F(PinCacheTest, MalformedFilesRaiseAndReleaseTheLock) {
    const std::string original = validFile();
    const std::string cutOffs[] = {
        "not xml at all",
        original.substr(0, original.size() / 2),
        original.substr(0, original.find("</boost_serialization>")),  // closing tag missing
        replaceAll(original, "</first>", "</furst>"),
    };
    PinCache cache(dir, lock);
    for (const std::string& broken : cutOffs) {
        write(broken);
        EXPECT_THROW(cache.load("SERIAL"), std::exception);
        EXPECT_THROW(cache.save("SERIAL", "1"), std::exception);
        EXPECT_EQ(broken, contents());
    }
    // Every failed access posted the semaphore again.
    write(original);
    EXPECT_TRUE(cache.load("SERIAL"));
}

TEST_F(PinCacheTest, EntryWithoutKeyIsSkipped) {
    PinCache cache(dir, lock);
    cache.save("K", "1111");
    cache.save("L", "2222");
    write(replaceAll(contents(), "<first>K</first>", "<first></first>"));
    EXPECT_EQ(std::string("2222"), cache.load("L").value_or(""));
    EXPECT_FALSE(cache.load(""));
    EXPECT_THROW(cache.save("", "1"), BadParamsException);
}

TEST(EmptyPinCache, StoresNothing) {
    EmptyPinCache cache;
    EXPECT_FALSE(cache.load("SERIAL"));
    EXPECT_FALSE(cache.remove("SERIAL"));
    try {
        cache.save("SERIAL", "1234");
        ADD_FAILURE() << "saved";
    } catch (const Exception& e) {
        EXPECT_EQ(90, e.errorCode());
        EXPECT_STREQ("Cannot save pin in cache", e.what());
    }
}

TEST_F(PinCacheTest, FileAndSemaphoreAreOwnerOnly) {
    PinCache cache(dir, lock);
    EXPECT_EQ(0600u, mode(path()));
    cache.save("A", "1");
    EXPECT_EQ(0600u, mode(path()));
    EXPECT_EQ(0600u, mode("/dev/shm/sem." + lock));

    // A file an earlier version left readable by others is made owner-only.
    ::chmod(path().c_str(), 0644);
    PinCache again(dir, lock);
    EXPECT_EQ(0600u, mode(path()));
}

TEST_F(PinCacheTest, SymbolicLinkIsNeverFollowed) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, path());
    EXPECT_THROW(PinCache(dir, lock), std::exception);

    // A link that appears after construction is refused by every access.
    fs::remove(path());
    PinCache cache(dir, lock);
    fs::remove(path());
    fs::create_symlink(target, path());
    EXPECT_THROW(cache.load("A"), std::exception);
    EXPECT_THROW(cache.save("A", "1"), std::exception);
    EXPECT_THROW(cache.remove("A"), std::exception);
    std::ifstream in(target);
    EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(PinCacheTest, FileOfAnotherUserOrNotAFileIsRefused) {
    fs::create_directory(path());
    EXPECT_THROW(PinCache(dir, lock), std::exception);
    fs::remove(path());

    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    validFile();
    PinCache cache(dir, lock);
    ASSERT_EQ(0, ::chown(path().c_str(), 65534, 65534));
    EXPECT_THROW(PinCache(dir, lock), std::exception);
    EXPECT_THROW(cache.load("SERIAL"), std::exception);
}

TEST_F(PinCacheTest, MissingFileReadsEmpty) {
    PinCache cache(dir, lock);
    fs::remove(path());
    EXPECT_FALSE(cache.load("A"));
    EXPECT_FALSE(cache.remove("A"));
    EXPECT_FALSE(fs::exists(path()));
    cache.save("A", "1");
    EXPECT_EQ(0600u, mode(path()));
    EXPECT_EQ(std::string("1"), cache.load("A").value_or(""));
}

TEST_F(PinCacheTest, FailedWriteKeepsTheOldFileWhole) {
    const std::string before = validFile();
    // The child may write at most 200 bytes per file: the new archive cannot be written.
    const pid_t child = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200, 200};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            PinCache(dir, lock).save("BIG", std::string(2000, 'x'));
        } catch (const std::exception&) {
            return true;
        }
        return false;
    });
    EXPECT_EQ(0, waitChild(child));
    EXPECT_EQ(before, contents());
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    EXPECT_EQ(std::string("1234"), PinCache(dir, lock).load("SERIAL").value_or(""));
}

TEST_F(PinCacheTest, AnotherProcessSeesTheSavedPin) {
    const pid_t child = inChild([&] {
        PinCache(dir, lock).save("SERIAL", "987654");
        return true;
    });
    ASSERT_EQ(0, waitChild(child));
    EXPECT_EQ(std::string("987654"), PinCache(dir, lock).load("SERIAL").value_or(""));
}

TEST_F(PinCacheTest, ConcurrentSavesLoseNothing) {
    const int processes = 4;
    const int keysEach = 15;
    PinCache cache(dir, lock);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(inChild([&, p] {
            PinCache own(dir, lock);
            for (int k = 0; k < keysEach; ++k)
                own.save("P" + std::to_string(p) + "K" + std::to_string(k), std::to_string(p * 100 + k));
            return true;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(0, waitChild(child));
    for (int p = 0; p < processes; ++p)
        for (int k = 0; k < keysEach; ++k)
            EXPECT_EQ(std::to_string(p * 100 + k),
                      cache.load("P" + std::to_string(p) + "K" + std::to_string(k)).value_or(""));
}

void onAlarm(int) {}

TEST_F(PinCacheTest, WaitInterruptedBySignalIsRetried) {
    PinCache(dir, lock).save("SERIAL", "1234");
    NamedMutex held(lock);
    held.lock();
    const pid_t child = inChild([&] {
        struct sigaction action {};
        action.sa_handler = onAlarm;  // no SA_RESTART: the wait returns EINTR
        ::sigaction(SIGALRM, &action, nullptr);
        const itimerval every20ms{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &every20ms, nullptr);
        const auto pin = PinCache(dir, lock).load("SERIAL");
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        return pin && *pin == "1234";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.unlock();
    EXPECT_EQ(0, waitChild(child));
}

}  // namespace
