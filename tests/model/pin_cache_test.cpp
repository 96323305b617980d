// The PIN cache file: contents and format, error behaviour, the protections
// of a file that holds PINs, and sharing between processes.
#include <gtest/gtest.h>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Exception.h"
#include "NamedMutex.h"
#include "PinCache.h"

namespace fs = std::filesystem;

namespace {

class PinCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/model-pcache-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir = folder;
        lock = "klmodel-pcache-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override {
        // A child still there (an assertion or exception ended the test
        // early) is ended with the test: one stopped would never end by
        // itself, and it holds the test's output open, for which the test
        // runner waits. Only a child not yet reaped is signalled, so that no
        // process that took over the number of a reaped one is.
        for (const pid_t child : forked) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) != 0) continue;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        fs::remove_all(dir);
    }

    // Runs body in a child process; the child's exit status is body's result.
    // A child still running after `limit` seconds (a lock that is never
    // released) is ended by its alarm, which waitChild reports as -1; one
    // whose test process ended first (a crash) is ended at once.
    pid_t inChild(const std::function<bool()>& body, unsigned limit = 30) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::alarm(limit);
            bool ok = false;
            try {
                ok = body();
            } catch (...) {}
            ::_exit(ok ? 0 : 1);
        }
        if (pid > 0) forked.push_back(pid);
        return pid;
    }

    // A child process that takes the cache's lock of the test and then does
    // what `hold` does (stop, wait for ever); answers once the child holds
    // the lock.
    pid_t holdingChild(const std::function<void()>& hold) {
        int ready[2];
        if (::pipe(ready) != 0) ADD_FAILURE() << "no pipe";
        const pid_t holder = inChild([&] {
            NamedMutex mutex(dir, lock);
            mutex.lock();
            const bool told = ::write(ready[1], "x", 1) == 1;
            hold();
            return told;
        });
        // A child that ends without a word closes the last write end.
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder ended without the lock";
        ::close(ready[0]);
        return holder;
    }

    std::string path() const { return dir + "/pcache"; }
    std::string lockFile() const { return dir + "/" + lock + ".lock"; }

    // The names in the cache's folder.
    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
        return names;
    }

    std::string contents() const {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write(const std::string& text) const {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    }

    mode_t mode(const std::string& file) const {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 07777;
    }

    // A cache file holding one entry, as the cache writes it.
    std::string validFile() {
        PinCache(dir, lock).save("SERIAL", "1234");
        return contents();
    }

    std::string dir;
    std::string lock;
    // The child processes the test started.
    std::vector<pid_t> forked;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What an update's step found for a key, making no change.
PinCacheEntry entryOf(PinCacheBase& cache, const std::string& key) {
    PinCacheEntry found;
    cache.update(key, [&](const PinCacheEntry& entry) {
        found = entry;
        return PinCacheChange::keep();
    });
    return found;
}

// An update whose step asks one change; answers what update answered.
bool updateTo(PinCacheBase& cache, const std::string& key, const PinCacheChange& change) {
    return cache.update(key, [&](const PinCacheEntry&) { return change; });
}

// The error code of a cache call, 0 when it raised none, -1 for an exception
// that is not coded.
int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    } catch (...) {
        return -1;
    }
    return 0;
}

// Gives up the capabilities that let root ignore file permissions, in this
// process only; true when it no longer has them (or never had).
bool dropFileOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PinCacheTest, FileStaysEmptyUntilFirstSave) {
    PinCache cache(dir, lock);
    ASSERT_TRUE(fs::exists(path()));
    EXPECT_EQ(fs::file_size(path()), 0u);
    EXPECT_FALSE(cache.load("SERIAL"));
    EXPECT_FALSE(cache.remove("SERIAL"));
    EXPECT_EQ(fs::file_size(path()), 0u);
    cache.save("SERIAL", "1234");
    EXPECT_GT(fs::file_size(path()), 0u);
}

TEST_F(PinCacheTest, SaveReplacesAndRemoveDrops) {
    PinCache cache(dir, lock);
    cache.save("A", "1111");
    cache.save("B", "2222");
    cache.save("A", "3333");
    EXPECT_EQ(cache.load("A").value_or(""), std::string("3333"));
    EXPECT_EQ(cache.load("B").value_or(""), std::string("2222"));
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
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_FALSE(cache.remove("B"));
    EXPECT_EQ(contents(), before);
    // Not even rewritten with the same bytes: a rewrite replaces the file.
    const ino_t inode = st.st_ino;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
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
        EXPECT_EQ(reader.load(key).value_or("<none>"), pin);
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
    EXPECT_EQ(version, 1);
    ASSERT_EQ(stored.count(key), 1u);
    const std::string scrambled = stored[key];
    ASSERT_EQ(scrambled.size(), pin.size());
    EXPECT_NE(scrambled, pin);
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
        EXPECT_NE(file.find(part), std::string::npos) << part;
    }
    EXPECT_LT(file.find("<first>A</first>"), file.find("<first>B</first>"));
}

// A file of a format version this build does not know is left as it is:
// every call answers 90; an update's step learns that the cache cannot be
// read, and nothing it asks is written.
TEST_F(PinCacheTest, UnknownVersionAnswersCannotSaveAndKeepsTheFile) {
    const std::string valid = validFile();
    for (const std::string& unknown : {replaceAll(valid, "<kVersion>1<", "<kVersion>2<"),
                                       replaceAll(valid, "<kVersion>1<", "<kVersion>-1<")}) {
        write(unknown);
        PinCache cache(dir, lock);
        const std::function<void()> calls[] = {
            [&] { cache.save("OTHER", "1"); },
            [&] { cache.load("SERIAL"); },
            [&] { cache.remove("SERIAL"); },
            [&] { cache.removeIfHolds("SERIAL", "1234"); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "accepted an unknown version";
            } catch (const CannotSavePinInCacheException& e) {
                EXPECT_EQ(e.errorCode(), 90);
                const std::string* comment = boost::get_error_info<tag_comment>(e);
                ASSERT_NE(comment, nullptr);
                EXPECT_EQ(*comment, "Unsupported version of cache file");
            }
            EXPECT_EQ(contents(), unknown);
        }
        EXPECT_TRUE(entryOf(cache, "SERIAL").unreadable);
        EXPECT_FALSE(entryOf(cache, "SERIAL").pin);
        EXPECT_FALSE(updateTo(cache, "SERIAL", PinCacheChange::set("5678")));
        EXPECT_FALSE(updateTo(cache, "SERIAL", PinCacheChange::drop()));
        EXPECT_EQ(contents(), unknown);
    }
}

TEST_F(PinCacheTest, FirstElementIsReadWhateverItsName) {
    const std::string original = validFile();
    for (const char* name : {"version", "x"}) {
        write(replaceAll(original, "kVersion>", std::string(name) + ">"));
        EXPECT_EQ(PinCache(dir, lock).load("SERIAL").value_or(""), std::string("1234")) << name;
    }
}

// Files written by earlier installations carry an older archive version in
// their header (13); they are read as they are.
TEST_F(PinCacheTest, FileWithAnOlderArchiveVersionIsRead) {
    const std::string current = validFile();
    const std::string marker = "signature=\"serialization::archive\" version=\"";
    const std::size_t at = current.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::size_t digits = at + marker.size();
    std::string older = current;
    older.replace(digits, current.find('"', digits) - digits, "13");
    write(older);
    PinCache cache(dir, lock);
    EXPECT_EQ(cache.load("SERIAL").value_or(""), std::string("1234"));
    cache.save("OTHER", "5678");
    EXPECT_EQ(cache.load("SERIAL").value_or(""), std::string("1234"));
}

// A damaged file reads as an empty cache, so that no token is kept from being
// used, and is left as it is until the next change replaces it whole.
TEST_F(PinCacheTest, DamagedFilesReadAsEmptyAndTheNextChangeReplacesThem) {
    PinCache cache(dir, lock);
    cache.save("OTHER", "5678");
    const std::string original = validFile();
    std::mt19937 random(35);
    std::string noise(original.size(), '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    const struct {
        const char* what;
        std::string text;
    } damages[] = {
        {"random bytes", noise},
        {"not xml at all", "not xml at all"},
        {"random bytes after the header", original.substr(0, original.find("<kVersion>")) + noise},
        {"a misnamed closing tag", replaceAll(original, "</first>", "</furst>")},
        {"the closing tag missing", original.substr(0, original.find("</boost_serialization>"))},
        {"text after the closing tag", original + "<more/>"},
        {"an entry count beyond the entries", replaceAll(original, "<count>2<", "<count>3<")},
        {"a version that is no number", replaceAll(original, "<kVersion>1<", "<kVersion>one<")},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        write(damage.text);
        EXPECT_FALSE(cache.load("SERIAL"));
        EXPECT_FALSE(cache.remove("SERIAL"));
        EXPECT_FALSE(cache.removeIfHolds("SERIAL", "1234"));
        const PinCacheEntry entry = entryOf(cache, "SERIAL");
        EXPECT_FALSE(entry.unreadable);
        EXPECT_FALSE(entry.pin);
        EXPECT_EQ(contents(), damage.text);
        cache.save("NEW", "4321");
        EXPECT_EQ(cache.load("NEW").value_or(""), std::string("4321"));
        EXPECT_FALSE(cache.load("OTHER"));
    }
    // Cut off at any byte: read as empty, or, cut only after the closing
    // tag, whole.
    for (std::size_t size = 1; size < original.size(); ++size) {
        SCOPED_TRACE(size);
        write(original.substr(0, size));
        const bool whole = size >= original.rfind('>') + 1;
        EXPECT_EQ(cache.load("SERIAL"), whole ? boost::make_optional(std::string("1234")) : boost::none);
        EXPECT_EQ(cache.load("OTHER"), whole ? boost::make_optional(std::string("5678")) : boost::none);
    }
}

// An entry is dropped by removeIfHolds only while it holds the PIN given.
TEST_F(PinCacheTest, RemoveIfHoldsLooksAtTheEntryUnderTheLock) {
    PinCache cache(dir, lock);
    cache.save("A", "1111");
    EXPECT_FALSE(cache.removeIfHolds("A", "2222"));
    EXPECT_FALSE(cache.removeIfHolds("B", "1111"));
    EXPECT_EQ(cache.load("A").value_or(""), std::string("1111"));
    EXPECT_TRUE(cache.removeIfHolds("A", "1111"));
    EXPECT_FALSE(cache.load("A"));
    EXPECT_FALSE(EmptyPinCache().removeIfHolds("A", "3333"));
}

// update runs its step with the entry under the lock, so that nothing
// another process does comes between the step and its change: a process
// asking for the lock meanwhile waits. The step's change is written; a change
// that changes nothing leaves the file as it was; a step that fails changes
// nothing and leaves the lock free.
TEST_F(PinCacheTest, UpdateMakesTheStepsChangeUnderTheLock) {
    PinCache cache(dir, lock);
    cache.save("A", "1111");
    cache.save("B", "2222");

    const std::string before = contents();
    const struct {
        const char* what;
        std::string key;
        PinCacheChange change;
    } unchanged[] = {
        {"keep", "A", PinCacheChange::keep()},
        {"set the PIN there", "A", PinCacheChange::set("1111")},
        {"drop an absent entry", "C", PinCacheChange::drop()},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(updateTo(cache, c.key, c.change));
        EXPECT_EQ(contents(), before);
    }

    bool lockTaken = false;
    EXPECT_TRUE(cache.update("A", [&](const PinCacheEntry& entry) {
        EXPECT_EQ(entry.pin.value_or(""), std::string("1111"));
        EXPECT_FALSE(entry.unreadable);
        // Another process cannot have the lock while the step runs.
        lockTaken = waitChild(inChild([&] {
                        return codeOf([&] {
                                   PinCache(dir, lock, std::chrono::milliseconds(50)).load("A");
                               }) == KL_PC_CANT_LOCK;
                    })) == 0;
        return PinCacheChange::set("3333");
    }));
    EXPECT_TRUE(lockTaken);
    EXPECT_EQ(cache.load("A").value_or(""), std::string("3333"));
    EXPECT_TRUE(updateTo(cache, "B", PinCacheChange::drop()));
    EXPECT_FALSE(cache.load("B"));
    EXPECT_TRUE(updateTo(cache, "C", PinCacheChange::set("4444")));
    EXPECT_EQ(entryOf(cache, "C").pin.value_or(""), std::string("4444"));

    const std::string settled = contents();
    EXPECT_THROW(
        cache.update("A", [](const PinCacheEntry&) -> PinCacheChange { throw std::runtime_error("step"); }),
        std::runtime_error);
    EXPECT_EQ(contents(), settled);
    EXPECT_EQ(waitChild(inChild(
                  [&] { return PinCache(dir, lock, std::chrono::milliseconds(50)).load("A").has_value(); })),
              0);

    EmptyPinCache empty;
    EXPECT_FALSE(entryOf(empty, "A").pin);
    EXPECT_FALSE(entryOf(empty, "A").unreadable);
    EXPECT_TRUE(updateTo(empty, "A", PinCacheChange::drop()));
    EXPECT_FALSE(updateTo(empty, "A", PinCacheChange::set("1")));
}

TEST_F(PinCacheTest, EntryWithoutKeyIsSkipped) {
    PinCache cache(dir, lock);
    cache.save("K", "1111");
    cache.save("L", "2222");
    write(replaceAll(contents(), "<first>K</first>", "<first></first>"));
    EXPECT_EQ(cache.load("L").value_or(""), std::string("2222"));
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
        EXPECT_EQ(e.errorCode(), 90);
        EXPECT_STREQ("Cannot save pin in cache", e.what());
    }
}

TEST_F(PinCacheTest, FileAndLockFileAreOwnerOnly) {
    PinCache cache(dir, lock);
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(mode(lockFile()), 0600u);
    cache.save("A", "1");
    EXPECT_EQ(mode(path()), 0600u);

    // Files left readable by others are made owner-only: another user who can
    // open the lock file could take the lock.
    ::chmod(path().c_str(), 0644);
    ::chmod(lockFile().c_str(), 0644);
    PinCache again(dir, lock);
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(mode(lockFile()), 0600u);
}

TEST_F(PinCacheTest, SymbolicLinkIsNeverFollowed) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, path());
    EXPECT_THROW(PinCache(dir, lock), std::exception);
    fs::remove(path());

    // Nor a link left where a rewrite writes its new file first.
    PinCache cache(dir, lock);
    fs::create_symlink(target, path() + ".new");
    cache.save("A", "1");
    EXPECT_EQ(cache.load("A").value_or(""), std::string("1"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(PinCacheTest, FileOfAnotherUserOrNotAFileIsRefused) {
    fs::create_directory(path());
    EXPECT_THROW(PinCache(dir, lock), std::exception);
    fs::remove(path());

    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    validFile();
    ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(PinCache(dir, lock), std::exception);
}

// A link, a folder or a file of another user put in the cache file's place
// while the cache is in use: every call answers 90 and leaves what is there
// as it is; an update's step learns that the cache cannot be read.
TEST_F(PinCacheTest, AnythingButAFileInTheCachesPlaceAnswersCannotSave) {
    const std::string target = dir + "/target";
    const struct {
        const char* what;
        std::function<void()> put;
        bool needsRoot;
    } cases[] = {
        {"a link to a cache file", [&] { fs::create_symlink(target, path()); }, false},
        {"a link to nothing", [&] { fs::create_symlink(dir + "/absent", path()); }, false},
        {"a folder", [&] { fs::create_directory(path()); }, false},
        {"a file of another user",
         [&] {
             validFile();
             ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;  // giving a file to another user
        fs::remove_all(path());
        PinCache cache(dir, lock);
        cache.save("SERIAL", "1234");
        fs::rename(path(), target);
        c.put();
        const auto put = fs::symlink_status(path()).type();
        const std::string held = c.needsRoot ? contents() : "";
        const std::function<void()> calls[] = {
            [&] { cache.load("SERIAL"); },
            [&] { cache.save("SERIAL", "1"); },
            [&] { cache.remove("SERIAL"); },
            [&] { cache.removeIfHolds("SERIAL", "0000"); },
        };
        for (const auto& call : calls) EXPECT_EQ(codeOf(call), KL_PC_CANNOT_SAVE_PIN_IN_CACHE);
        EXPECT_TRUE(entryOf(cache, "SERIAL").unreadable);
        EXPECT_FALSE(updateTo(cache, "SERIAL", PinCacheChange::set("5678")));
        EXPECT_EQ(fs::symlink_status(path()).type(), put);
        if (c.needsRoot) {
            EXPECT_EQ(contents(), held);
        }
        fs::remove_all(path());
        fs::rename(target, path());
        EXPECT_EQ(cache.load("SERIAL").value_or(""), std::string("1234"));
    }
}

// When the lock cannot be set up the constructor raises a standard exception
// other than std::bad_alloc, upon which the host takes an EmptyPinCache.
// Nothing is created or changed through a link.
TEST_F(PinCacheTest, LockThatCannotBeSetUpFailsConstruction) {
    const std::string target = dir + "/target";
    const std::string absent = dir + "/absent";
    std::ofstream(target) << "keep";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string folder;
        std::string lockName;
        int code;  // of the Exception raised; 0 for std::system_error
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"link to a file", [&] { fs::create_symlink(target, lockFile()); }, dir, lock, 11},
        {"link to nothing", [&] { fs::create_symlink(absent, lockFile()); }, dir, lock, 11},
        {"folder", [&] { fs::create_directory(lockFile()); }, dir, lock, 11},
        {"file of another user",
         [&] {
             std::ofstream(lockFile()) << "";
             ASSERT_EQ(::chown(lockFile().c_str(), 65534, 65534), 0);
         },
         dir, lock, 11, true},
        {"missing folder", [] {}, absent, lock, 0},
        {"empty name", [] {}, dir, "", 2},
        {"name with a slash", [] {}, dir, "../" + lock, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;  // giving a file to another user
        c.prepare();
        try {
            PinCache cache(c.folder, c.lockName);
            ADD_FAILURE() << "constructed";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), c.code);
        } catch (const std::system_error&) {
            EXPECT_EQ(c.code, 0);
        }
        fs::remove(lockFile());
        EXPECT_FALSE(fs::exists(absent));
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    }
}

TEST_F(PinCacheTest, MissingFileReadsEmpty) {
    PinCache cache(dir, lock);
    fs::remove(path());
    EXPECT_FALSE(cache.load("A"));
    EXPECT_FALSE(cache.remove("A"));
    EXPECT_FALSE(fs::exists(path()));
    cache.save("A", "1");
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(cache.load("A").value_or(""), std::string("1"));
}

// A change that cannot be written, in a folder this process may not write to,
// answers 90 and leaves the file as it was; reading still works. A PIN that an
// update or removeIfHolds could not replace or drop is refused in this process
// from then on (another process still reads it) until a change this process
// writes drops it. Root may write anywhere, so the writer gives up that power
// first.
TEST_F(PinCacheTest, AFolderThatCannotBeWrittenToAnswersCannotSave) {
    {
        PinCache cache(dir, lock);
        cache.save("SERIAL", "1234");
        cache.save("OTHER", "5678");
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    const pid_t child = inChild([&] {
        if (!dropFileOverride()) return false;
        PinCache cache(dir, lock);
        const auto readElsewhere = [&](const std::string& key) { return PinCache(dir, lock).load(key); };
        bool ok = true;
        // The child's failed checks, told on its standard error.
        const auto expect = [&](bool holds, const char* what) {
            if (!holds) std::fprintf(stderr, "child: %s\n", what);
            ok &= holds;
        };
        expect(cache.load("SERIAL") == std::string("1234"), "read");
        expect(codeOf([&] { cache.save("SERIAL", "1"); }) == KL_PC_CANNOT_SAVE_PIN_IN_CACHE, "save");
        expect(codeOf([&] { cache.remove("SERIAL"); }) == KL_PC_CANNOT_SAVE_PIN_IN_CACHE, "remove");
        expect(!cache.remove("ABSENT"), "remove an absent entry");
        expect(!updateTo(cache, "SERIAL", PinCacheChange::set("9999")), "update");
        expect(!cache.load("SERIAL") && !entryOf(cache, "SERIAL").pin, "the replaced PIN refused here");
        expect(readElsewhere("SERIAL") == std::string("1234"), "the replaced PIN read elsewhere");
        expect(codeOf([&] { cache.removeIfHolds("OTHER", "5678"); }) == KL_PC_CANNOT_SAVE_PIN_IN_CACHE,
               "removeIfHolds");
        expect(!cache.load("OTHER") && readElsewhere("OTHER") == std::string("5678"), "the PIN to drop");
        // Once the folder can be written again, the next change drops them.
        expect(::chmod(dir.c_str(), 0700) == 0, "chmod");
        expect(updateTo(cache, "SERIAL", PinCacheChange::keep()), "the next change");
        expect(!readElsewhere("SERIAL") && !readElsewhere("OTHER"), "refused PINs dropped");
        cache.save("OTHER", "5678");
        expect(cache.load("OTHER") == std::string("5678"), "saved again");
        return ok;
    });
    EXPECT_EQ(waitChild(child), 0);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(PinCache(dir, lock).load("SERIAL"), boost::none);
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
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(folder(), std::set<std::string>({"pcache", lock + ".lock"}));
    EXPECT_EQ(PinCache(dir, lock).load("SERIAL").value_or(""), std::string("1234"));
}

TEST_F(PinCacheTest, AnotherProcessSeesTheSavedPin) {
    const pid_t child = inChild([&] {
        PinCache(dir, lock).save("SERIAL", "987654");
        return true;
    });
    ASSERT_EQ(waitChild(child), 0);
    EXPECT_EQ(PinCache(dir, lock).load("SERIAL").value_or(""), std::string("987654"));
}

std::string pinFor(const std::string& key) {
    return "pin of " + key;
}

// Every worker, a process or a thread, saves, reads, replaces and removes
// entries of its own while the others do the same; a rewrite made from a map
// read before another worker's change would lose that change.
TEST_F(PinCacheTest, ConcurrentChangesLoseNoUpdate) {
    const int processes = 4;
    const int threadsEach = 3;
    const int keysEach = 8;
    const auto key = [](int p, int t, int k) {
        return "P" + std::to_string(p) + "T" + std::to_string(t) + "K" + std::to_string(k);
    };
    const auto work = [&](PinCache& cache, int p, int t) {
        bool ok = true;
        for (int k = 0; k < keysEach; ++k) cache.save(key(p, t, k), pinFor(key(p, t, k)));
        for (int k = 0; k < keysEach; ++k) ok &= cache.load(key(p, t, k)) == pinFor(key(p, t, k));
        for (int k = 0; k < keysEach; k += 2) {
            ok &= cache.remove(key(p, t, k));
            ok &= !cache.load(key(p, t, k));
            ok &= !cache.remove(key(p, t, k));
        }
        for (int k = 1; k < keysEach; k += 2) cache.save(key(p, t, k), "new " + pinFor(key(p, t, k)));
        return ok;
    };

    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(inChild([&, p] {
            // The first threads share the process's cache object, the last has its own.
            PinCache shared(dir, lock);
            std::atomic<bool> ok{true};
            std::vector<std::thread> threads;
            for (int t = 0; t < threadsEach; ++t) {
                threads.emplace_back([&, t] {
                    try {
                        std::unique_ptr<PinCache> own;
                        if (t == threadsEach - 1) own = std::make_unique<PinCache>(dir, lock);
                        if (!work(own ? *own : shared, p, t)) ok = false;
                    } catch (...) {
                        ok = false;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            return ok.load();
        }));
    }
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);

    PinCache cache(dir, lock);
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threadsEach; ++t)
            for (int k = 0; k < keysEach; ++k) {
                SCOPED_TRACE(key(p, t, k));
                if (k % 2 == 0)
                    EXPECT_FALSE(cache.load(key(p, t, k)));
                else
                    EXPECT_EQ(cache.load(key(p, t, k)).value_or("<none>"), "new " + pinFor(key(p, t, k)));
            }
}

// The kernel's file lock belongs to an open file description, which the
// threads of a process share; the mutex must still keep them apart.
TEST_F(PinCacheTest, ThreadsOfOneProcessExcludeEachOther) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "threads share one mutex object" : "each thread has its own mutex object");
        NamedMutex common(dir, lock);
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        // A lock refused (a thread held up past the longest wait) fails the
        // test rather than ending the process from a thread.
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                try {
                    std::unique_ptr<NamedMutex> own;
                    if (!shared) own = std::make_unique<NamedMutex>(dir, lock);
                    NamedMutex& mutex = own ? *own : common;
                    for (int i = 0; i < 300; ++i) {
                        mutex.lock();
                        if (inside.fetch_add(1) != 0) ++overlaps;
                        std::this_thread::yield();
                        inside.fetch_sub(1);
                        mutex.unlock();
                    }
                } catch (const std::exception&) {
                    ++refused;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(refused.load(), 0);
    }
}

// unlock() lets go of the lock of the thread whose turn it is. Called again
// once that turn is over, as a second unlock of one lock, it neither lets go of
// the lock the next thread took nor ends that thread's turn.
TEST_F(PinCacheTest, ASecondUnlockLetsGoOfNothing) {
    NamedMutex shared(dir, lock);
    shared.lock();
    shared.unlock();
    std::promise<bool> taken;
    std::promise<void> release;
    std::thread next([&] {
        try {
            shared.lock();
        } catch (const std::exception&) {
            taken.set_value(false);
            return;
        }
        taken.set_value(true);
        release.get_future().wait_for(std::chrono::seconds(30));
        shared.unlock();
    });
    auto nextHolds = taken.get_future();
    const bool held =
        nextHolds.wait_for(std::chrono::seconds(10)) == std::future_status::ready && nextHolds.get();
    // The main thread's second unlock, its turn long over.
    if (held) shared.unlock();
    // Another open file of the lock (an object of its own) still finds it taken.
    const int probed = codeOf([&] { NamedMutex(dir, lock, std::chrono::milliseconds(50)).lock(); });
    release.set_value();
    next.join();
    ASSERT_TRUE(held) << "the next thread did not get the lock";
    EXPECT_EQ(probed, KL_PC_CANT_LOCK);
    EXPECT_EQ(codeOf([&] {
                  shared.lock();
                  shared.unlock();
              }),
              0);
}

void onSignal(int) {}

// A holder that keeps the lock for a while keeps every other process waiting
// until it lets go; signals that interrupt the wait do not end it.
TEST_F(PinCacheTest, WaitLastsWhileTheHolderLivesAndSurvivesSignals) {
    PinCache(dir, lock).save("SERIAL", "1234");
    NamedMutex held(dir, lock);
    held.lock();
    const pid_t child = inChild([&] {
        struct sigaction action {};
        action.sa_handler = onSignal;  // no SA_RESTART: the wait returns EINTR
        ::sigaction(SIGUSR1, &action, nullptr);
        // A signal every 20 ms, from a timer of its own: the child's alarm
        // still limits its time.
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGUSR1;
        timer_t timer{};
        const itimerspec every20ms{{0, 20000000}, {0, 20000000}};
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
            ::timer_settime(timer, 0, &every20ms, nullptr) != 0)
            return false;
        const auto pin = PinCache(dir, lock).load("SERIAL");
        ::timer_delete(timer);
        return pin && *pin == "1234";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the reader did not wait for the holder";
    held.unlock();
    EXPECT_EQ(waitChild(child), 0);
}

// A holder that never lets go, such as a stopped process, keeps no call
// waiting longer than the longest wait, and the process waits that long once:
// every call then answers 101 at once, and leaves the file as it was, until
// the lock is found free. A PIN removeIfHolds could not drop meanwhile is
// refused in this process, and dropped by its next change.
TEST_F(PinCacheTest, AStoppedHolderCostsOneWait) {
    const std::string before = validFile();
    const pid_t holder = holdingChild([] { ::raise(SIGSTOP); });
    const auto longestWait = std::chrono::milliseconds(500);
    PinCache cache(dir, lock, longestWait);
    const std::function<void()> calls[] = {
        [&] { cache.load("SERIAL"); },
        [&] { cache.save("SERIAL", "1"); },
        [&] { cache.remove("SERIAL"); },
        [&] { cache.removeIfHolds("SERIAL", "1234"); },
        [&] { updateTo(cache, "SERIAL", PinCacheChange::drop()); },
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(calls[0]), KL_PC_CANT_LOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, longestWait);
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round)
        for (const auto& call : calls) EXPECT_EQ(codeOf(call), KL_PC_CANT_LOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, longestWait) << "100 calls, no wait";
    EXPECT_EQ(contents(), before);

    ::kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), -1);
    EXPECT_EQ(cache.load("SERIAL"), boost::none);
    EXPECT_EQ(PinCache(dir, lock).load("SERIAL").value_or(""), std::string("1234"));
    cache.save("OTHER", "5678");
    EXPECT_EQ(PinCache(dir, lock).load("SERIAL"), boost::none);
    EXPECT_EQ(cache.load("OTHER").value_or(""), std::string("5678"));
}

// Writers that take the lock again and again, as fast as they can, starve no
// waiter: a waiter that finds them there gets the lock within its wait, every
// time.
TEST_F(PinCacheTest, BusyWritersStarveNoWaiter) {
    const int writers = 2;
    std::vector<pid_t> children;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    for (int w = 0; w < writers; ++w) {
        children.push_back(inChild([&, w] {
            PinCache cache(dir, lock);
            const std::string key = "WRITER" + std::to_string(w);
            cache.save(key, "1");
            if (::write(started[1], "x", 1) != 1) return false;
            for (;;) {
                cache.save(key, "1");
                cache.remove(key);
            }
        }));
    }
    // A writer that cannot start closes its end without a word.
    ::close(started[1]);
    int ready = 0;
    for (char byte = 0; ready < writers && ::read(started[0], &byte, 1) == 1;) ++ready;
    ::close(started[0]);
    EXPECT_EQ(ready, writers);

    PinCache cache(dir, lock);
    int refused = 0;
    const int saves = 30;
    for (int n = 0; n < saves; ++n)
        if (codeOf([&] { cache.save("WAITER", std::to_string(n)); }) != 0) ++refused;
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) EXPECT_EQ(waitChild(child), -1);
    EXPECT_EQ(refused, 0) << "of " << saves << " saves";
    EXPECT_EQ(cache.load("WAITER").value_or(""), std::to_string(saves - 1));
}

// The shared byte-range locks that other open files hold in [from, to) of
// fd's file. The kernel answers one lock of a range at a time: the parts of
// the range on either side of it are asked in turn.
int sharedLocksIn(int fd, off_t from, off_t to) {
    if (from >= to) return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = to - from;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    const off_t end = probe.l_len == 0 ? to : std::min(to, probe.l_start + probe.l_len);
    return sharedLocksIn(fd, from, probe.l_start) + (probe.l_type == F_RDLCK ? 1 : 0) +
           sharedLocksIn(fd, end, to);
}

// How many processes wait for the lock of the test: each waiter marks its
// place with a shared byte-range lock on the lock file while it waits. They
// are asked of the lock file itself: /proc/locks, read in pieces while other
// processes take and drop locks, may list a lock twice or miss one.
int waitingFor(const std::string& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int waiting = sharedLocksIn(fd, 0, std::numeric_limits<off_t>::max());
    ::close(fd);
    return waiting;
}

// Waits until so many processes wait for the lock of the test; false when
// the child named ends first.
bool untilWaiting(const std::string& lockFile, int waiting, pid_t child) {
    while (waitingFor(lockFile) != waiting) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Stops a child and answers once it is stopped.
bool stop(pid_t child) {
    int status = 0;
    return ::kill(child, SIGSTOP) == 0 && ::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
}

// Reads one number from a pipe; -1 when none comes within a minute (the
// children have an alarm of their own: this only keeps a broken lock from
// hanging the test).
int readNumber(int fd) {
    pollfd ready{fd, POLLIN, 0};
    int n = -1;
    if (::poll(&ready, 1, 60000) != 1 || ::read(fd, &n, sizeof n) != sizeof n) return -1;
    return n;
}

// A waiter stopped while it waits keeps its place, yet holds up a process
// that comes after it once, for a short wait, not at each of its calls.
TEST_F(PinCacheTest, AStoppedWaiterHoldsNoOneUp) {
    PinCache(dir, lock).save("SERIAL", "1234");
    NamedMutex held(dir, lock);
    held.lock();
    const pid_t waiter = inChild([&] { return PinCache(dir, lock).load("SERIAL").has_value(); });
    ASSERT_TRUE(untilWaiting(lockFile(), 1, waiter)) << "the waiter ended without waiting";
    // Stopped for sure before the lock is let go, so that it cannot be stopped holding it.
    ASSERT_TRUE(stop(waiter));
    held.unlock();
    ASSERT_EQ(waitingFor(lockFile()), 1);

    // The first read waits for the waiter first in line before it passes
    // it; the others pass it at once. The reads that waited are counted, not
    // their time summed: a busy machine may hold up a read or two for longer.
    PinCache cache(dir, lock);
    const int reads = 20;
    int waited = 0;
    for (int n = 0; n < reads; ++n) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cache.load("SERIAL").value_or(""), std::string("1234"));
        if (std::chrono::steady_clock::now() - start >= NamedMutex::kStoppedWaiterPassed) ++waited;
    }
    EXPECT_GE(waited, 1) << "the first read did not wait for the waiter ahead of it";
    EXPECT_LE(waited, reads / 4) << "of " << reads << " reads: a wait for the stopped waiter at each";
    ::kill(waiter, SIGCONT);
    EXPECT_EQ(waitChild(waiter), 0);
}

// Threads of one process that share a mutex object take turns, and a thread
// waits for its turn as long as the lock changes hands, as a process waits in
// the queue: holders that each keep the lock for less than the longest wait,
// one after the other for longer in all, refuse neither thread.
TEST_F(PinCacheTest, AThreadWaitsForItsTurnWhileTheLockChangesHands) {
    // Each holder keeps the lock a third of the longest wait; the four of them
    // keep it for longer than that in all.
    const auto hold = std::chrono::milliseconds(1000);
    std::vector<pid_t> holders = {holdingChild([&] { std::this_thread::sleep_for(hold); })};
    for (int n = 1; n < 4; ++n) {
        holders.push_back(inChild([&] {
            NamedMutex mutex(dir, lock, std::chrono::minutes(1));
            mutex.lock();
            std::this_thread::sleep_for(hold);
            mutex.unlock();
            return true;
        }));
        ASSERT_TRUE(untilWaiting(lockFile(), n, holders.back())) << "holder " << n << " ended";
    }

    NamedMutex shared(dir, lock, std::chrono::milliseconds(3000));
    std::atomic<int> refused{0};
    const auto useLock = [&] {
        try {
            shared.lock();
            shared.unlock();
        } catch (const std::exception&) {
            ++refused;
        }
    };
    std::thread first(useLock);
    const bool queued = untilWaiting(lockFile(), 4, holders.back());
    std::thread second(useLock);
    first.join();
    second.join();
    EXPECT_TRUE(queued) << "the last holder ended before the first thread waited";
    EXPECT_EQ(refused.load(), 0);
    for (const pid_t holder : holders) EXPECT_EQ(waitChild(holder), 0);
}

// Waiters are served in the order they came. One killed while it waits
// leaves its place at once; one stopped while it waits is passed by those
// behind it, which keep their order, and is served once it goes on.
TEST_F(PinCacheTest, WaitersAreServedInTheOrderTheyCame) {
    NamedMutex held(dir, lock);
    held.lock();
    int served[2];
    ASSERT_EQ(::pipe(served), 0);
    const int count = 8;
    const int killed = 2;
    const int stopped = 5;
    std::vector<pid_t> waiters;
    for (int n = 0; n < count; ++n) {
        waiters.push_back(inChild([&, n] {
            ::close(served[0]);
            // They wait for the test's lock while the others come. A waiter
            // passes one first in line only after 2 s of a free lock, not
            // 0.2 s: one that runs but waits that long for the processor on a
            // busy machine would be passed as if stopped, out of order.
            NamedMutex mutex(dir, lock, std::chrono::minutes(1), std::chrono::seconds(2));
            mutex.lock();
            const bool told = ::write(served[1], &n, sizeof n) == sizeof n;
            mutex.unlock();
            return told;
        }));
        // The next one comes once this one waits.
        ASSERT_TRUE(untilWaiting(lockFile(), n + 1, waiters.back())) << "waiter " << n << " ended";
    }
    ::close(served[1]);
    ::kill(waiters[killed], SIGKILL);
    EXPECT_EQ(waitChild(waiters[killed]), -1);
    ASSERT_TRUE(stop(waiters[stopped]));
    held.unlock();

    std::vector<int> order;
    for (int n = 0; n < count - 2; ++n) order.push_back(readNumber(served[0]));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 6, 7}));
    ::kill(waiters[stopped], SIGCONT);
    EXPECT_EQ(readNumber(served[0]), stopped);
    ::close(served[0]);
    for (int n = 0; n < count; ++n)
        if (n != killed) {
            EXPECT_EQ(waitChild(waiters[n]), 0) << "waiter " << n;
        }
}

// Many processes use one cache at once, each saving and loading its own
// entry again and again and now and then saving and removing a second one:
// none is refused, since each waits only for those ahead of it.
TEST_F(PinCacheTest, ManyProcessesAtOnceAreNeverRefused) {
    const int processes = 16;
    const int rounds = 150;
    int go[2];
    int results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(inChild(
            [&, p] {
                ::close(go[1]);
                ::close(results[0]);
                PinCache cache(dir, lock);
                const std::string key = "P" + std::to_string(p);
                const std::string second = key + "-second";
                // All start together, once the test closes its end of go.
                char byte = 0;
                if (::read(go[0], &byte, 1) != 0) return false;
                int refused = 0;
                int wrong = 0;
                const auto call = [&](const std::function<void()>& f) { refused += codeOf(f) != 0; };
                for (int round = 0; round < rounds; ++round) {
                    const std::string pin = std::to_string(round);
                    call([&] { cache.save(key, pin); });
                    call([&] { wrong += cache.load(key) != pin; });
                    if (round % 10 != 0) continue;
                    call([&] { cache.save(second, pin); });
                    call([&] { wrong += !cache.remove(second); });
                }
                const int counts[2] = {refused, wrong};
                return ::write(results[1], counts, sizeof counts) == sizeof counts;
            },
            600));
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(results[1]);
    int refused = 0;
    int wrong = 0;
    for (int counts[2]; ::read(results[0], counts, sizeof counts) == sizeof counts;) {
        refused += counts[0];
        wrong += counts[1];
    }
    ::close(results[0]);
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(refused, 0) << "calls refused";
    EXPECT_EQ(wrong, 0) << "entries read back wrong";
    PinCache cache(dir, lock);
    for (int p = 0; p < processes; ++p) {
        EXPECT_EQ(cache.load("P" + std::to_string(p)).value_or(""), std::to_string(rounds - 1)) << p;
        EXPECT_FALSE(cache.load("P" + std::to_string(p) + "-second")) << p;
    }
}

// A process killed while it holds the lock leaves it free: the next process
// gets in at once instead of waiting for ever.
TEST_F(PinCacheTest, LockOfAKilledHolderIsReleased) {
    PinCache(dir, lock).save("SERIAL", "1234");
    const pid_t holder = holdingChild([] { ::pause(); });
    ::kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), -1);

    const auto start = std::chrono::steady_clock::now();
    const auto read = [&] { return PinCache(dir, lock).load("SERIAL").value_or("") == "1234"; };
    EXPECT_EQ(waitChild(inChild(read)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Writers are killed at random moments: after a random number of saves, at a
// random point of the next one. After each kill a new process reads at once;
// every save that returned stays readable, and the save cut short is either
// whole or absent.
TEST_F(PinCacheTest, WritersKilledAtRandomMomentsLoseNoSavedEntry) {
    const int rounds = 200;
    const auto key = [](int round, int n) { return "R" + std::to_string(round) + "N" + std::to_string(n); };
    std::map<std::string, std::string> saved;
    // How long a save takes here (its file is synced to disk) sets the spread
    // of the kill moments.
    const auto warmUpStart = std::chrono::steady_clock::now();
    {
        PinCache cache(dir, lock);
        for (int n = 0; n < 4; ++n) {
            cache.save(key(-1, n), pinFor(key(-1, n)));
            saved[key(-1, n)] = pinFor(key(-1, n));
        }
    }
    const auto saveTime = (std::chrono::steady_clock::now() - warmUpStart) / 4;
    std::mt19937 random(15);  // fixed seed: the same spread of moments on every run
    std::uniform_int_distribution<int> savesBefore(0, 2);
    std::uniform_int_distribution<long> delayMicroseconds(
        0, std::chrono::duration_cast<std::chrono::microseconds>(saveTime * 3 / 2).count());
    int killedWhileWriting = 0;
    ino_t strayInode = 0;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        // The writer reports the number of every save that has returned.
        const pid_t writer = inChild([&] {
            ::close(done[0]);
            PinCache cache(dir, lock);
            for (int n = 0;; ++n) {
                cache.save(key(round, n), pinFor(key(round, n)));
                if (::write(done[1], &n, sizeof n) != sizeof n) return false;
            }
        });
        ::close(done[1]);
        int returned = 0;
        const auto record = [&](int n) {
            saved[key(round, n)] = pinFor(key(round, n));
            returned = n + 1;
        };
        for (int n = 0, wanted = savesBefore(random); returned < wanted;) {
            ASSERT_EQ(::read(done[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
            record(n);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ::kill(writer, SIGKILL);
        ASSERT_EQ(waitChild(writer), -1);
        for (int n = 0; ::read(done[0], &n, sizeof n) == sizeof n;) record(n);
        ::close(done[0]);
        // A new stray file tells of a writer killed between writing and renaming.
        struct stat stray {};
        if (::stat((path() + ".new").c_str(), &stray) == 0 && stray.st_ino != strayInode) {
            ++killedWhileWriting;
            strayInode = stray.st_ino;
        }

        const auto readAtOnce = [&] {
            PinCache cache(dir, lock);
            for (int n = 0; n < returned; ++n)
                if (cache.load(key(round, n)) != pinFor(key(round, n))) return false;
            const auto cutShort = cache.load(key(round, returned));
            return !cutShort || *cutShort == pinFor(key(round, returned));
        };
        ASSERT_EQ(waitChild(inChild(readAtOnce)), 0);
    }

    const auto readAll = [&] {
        PinCache cache(dir, lock);
        for (const auto& [k, pin] : saved)
            if (cache.load(k) != pin) return false;
        return true;
    };
    EXPECT_EQ(waitChild(inChild(readAll)), 0);
    // A writer killed before its rename leaves one stray file; the next replaces it.
    std::set<std::string> expected = {"pcache", lock + ".lock"};
    if (fs::exists(path() + ".new")) expected.insert("pcache.new");
    EXPECT_EQ(folder(), expected);
    RecordProperty("SavesReturned", static_cast<int>(saved.size()));
    RecordProperty("KilledWhileWriting", killedWhileWriting);
}

}  // namespace
