/*
 * Keeps the token's shared state in a text file inside a per-user folder, and lets each call work
 * on it under an exclusive file lock. StateLock locks the folder's lock file. It reuses the
 * process-wide cached State when the state file's identity and the generation number in the lock
 * file are unchanged. Otherwise it parses the file, or builds a one-slot initial state when none
 * exists. commit writes the state back through a temporary file and a rename, then raises the
 * generation. The destructor unlocks and forgets a cached copy that was changed but not committed.
 * Snapshots and the call log are further files in the same folder.
 */
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softtoken {

// Initial PINs of every token built by freshToken.
const char* const kDefaultUserPin = "12345678";
const char* const kDefaultSoPin = "87654321";
const char* const kDefaultModel = "Kalvern Lum";
const char* const kKeypadModel = "Kalvern Dravel 2";

// Writes a '+' when pastRoom is set: 40 with pastRoom gives "+40", and parse turns "+40" back into
// 40 with pastRoom set.
std::string ReportedLength::text() const {
    return (pastRoom ? "+" : "") + std::to_string(value);
}

ReportedLength ReportedLength::parse(const std::string& text) {
    const bool past = !text.empty() && text[0] == '+';
    return {parseNumber(past ? text.substr(1) : text), past};
}

void State::queueEvent(CK_SLOT_ID slot) {
    // Sequence numbers keep rising while old entries are dropped, so process cursors stay
    // comparable. The 1025th queued event pushes out the oldest.
    events.push_back({nextEventSeq++, slot});
    // Keep a bounded history; a process that falls this far behind misses events.
    if (events.size() > 1024) events.erase(events.begin(), events.begin() + (events.size() - 1024));
}

// Each entry claims only what the token does with the mechanism: it signs but
// does not verify, decrypts with RSA but does not encrypt, unwraps but does not wrap.
std::vector<MechanismEntry> defaultMechanisms() {
    const CK_FLAGS hw = CKF_HW;
    return {
        {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, hw | CKF_GENERATE_KEY_PAIR},
        {CKM_GOSTR3410, 256, 256, hw | CKF_SIGN},
        {CKM_GOSTR3410_DERIVE, 256, 256, hw | CKF_DERIVE},
        {CKM_GOSTR3411, 0, 0, hw | CKF_DIGEST},
        {CKM_GOST28147_KEY_WRAP, 256, 256, hw | CKF_UNWRAP},
        {CKM_KL_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, hw | CKF_GENERATE_KEY_PAIR},
        {CKM_KL_GOSTR3410_512, 512, 512, hw | CKF_SIGN},
        {CKM_KL_GOSTR3410_12_DERIVE, 256, 512, hw | CKF_DERIVE},
        {CKM_KL_GOSTR3410_12_256, 256, 256, hw | CKF_SIGN},
        {CKM_KL_GOSTR3411_12_256, 0, 0, hw | CKF_DIGEST},
        {CKM_KL_GOSTR3411_12_512, 0, 0, hw | CKF_DIGEST},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, hw | CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, 512, 2048, hw | CKF_SIGN | CKF_DECRYPT},
    };
}

Token freshToken(State& st) {
    Token t;
    t.label = "Kalvern Lum";
    t.manufacturer = KL_TOKEN_MANUFACTURER;
    t.model = kDefaultModel;
    char serial[32];
    // The serial is 16 hex digits of a per-state counter: 26 gives 000000000000001a. The counter
    // then moves on, so the next fresh token of this state gets another serial.
    snprintf(serial, sizeof serial, "%016lx", st.nextSerial++);
    t.serial = serial;
    t.extFlags = KL_TOKEN_FLAG_ADMIN_CHANGE_USER_PIN | KL_TOKEN_FLAG_USER_CHANGE_USER_PIN;
    t.userPin = kDefaultUserPin;
    t.soPin = kDefaultSoPin;
    t.mechanisms = defaultMechanisms();
    return t;
}

// Names every token field that serialize writes and deserialize reads back. Each entry sets one
// member pointer: text for string members, number for numeric ones.
const std::vector<TokenField>& tokenFields() {
    static const std::vector<TokenField> fields = {
        {"label", &Token::label, nullptr},
        {"manufacturer", &Token::manufacturer, nullptr},
        {"model", &Token::model, nullptr},
        {"serial", &Token::serial, nullptr},
        {"userpin", &Token::userPin, nullptr},
        {"sopin", &Token::soPin, nullptr},
        {"hw", nullptr, &Token::hwMajor},
        {"fw", nullptr, &Token::fwMajor},
        {"flags", nullptr, &Token::extraFlags},
        {"type", nullptr, &Token::type},
        {"microcode", nullptr, &Token::microcode},
        {"extflags", nullptr, &Token::extFlags},
        {"keypad", nullptr, &Token::keypad},
        {"userlimit", nullptr, &Token::userLimit},
        {"userleft", nullptr, &Token::userLeft},
        {"solimit", nullptr, &Token::soLimit},
        {"soleft", nullptr, &Token::soLeft},
        {"minpin", nullptr, &Token::minPin},
        {"maxpin", nullptr, &Token::maxPin},
        {"confirm", nullptr, &Token::confirmDefault},
        {"userpinset", nullptr, &Token::userPinSet},
        {"loginepoch", nullptr, &Token::loginEpoch},
    };
    return fields;
}

const TokenField* findTokenField(const std::string& name) {
    for (const auto& f : tokenFields())
        if (name == f.name) return &f;
    return nullptr;
}

std::string tokenFieldValue(const Token& t, const TokenField& f) {
    // Numeric members are turned into decimal text, so every field has one text form in the file.
    return f.text ? t.*(f.text) : std::to_string(t.*(f.number));
}

void setTokenField(Token& t, const TokenField& f, const std::string& value) {
    // A numeric field also takes "yes" or "no" as 1 or 0; any other value goes to parseNumber.
    if (f.text)
        t.*(f.text) = value;
    else if (value == "yes" || value == "no")
        t.*(f.number) = value == "yes";
    else
        t.*(f.number) = parseNumber(value);
}

// ---- Text form: one record a line, words separated by blanks, texts and bytes
// in hexadecimal so that no value can break the layout.

static std::string hexText(const std::string& s) {
    // The 'x' prefix keeps even an empty text one word: an empty reader name is written as "x", so
    // the blank-separated layout never loses a word.
    return "x" + toHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
static std::string unhexText(const std::string& word) {
    if (word.empty() || word[0] != 'x') throw std::invalid_argument("bad text field");
    Bytes b = fromHex(word.substr(1));
    return std::string(b.begin(), b.end());
}
static std::string hexBytes(const Bytes& b) {
    return "x" + toHex(b);
}
static Bytes unhexBytes(const std::string& word) {
    if (word.empty() || word[0] != 'x') throw std::invalid_argument("bad byte field");
    return fromHex(word.substr(1));
}
static std::string optNumber(const std::optional<unsigned long>& v) {
    // "-" stands for an unset optional number, and parseOpt reads it back as nullopt.
    return v ? std::to_string(*v) : "-";
}
static std::optional<unsigned long> parseOpt(const std::string& w) {
    if (w == "-") return std::nullopt;
    return parseNumber(w);
}

std::string serialize(const State& st) {
    std::ostringstream o;
    o << "klsoft-state 1\n";
    // Counters come first, so they are restored whatever follows.
    o << "counters " << st.nextHandle << ' ' << st.nextSerial << ' ' << st.nextEventSeq << '\n';
    // Booleans go out as the stream prints them by default, 0 or 1.
    o << "random " << st.randomOverride << ' ' << hexBytes(st.randomPattern) << '\n';
    o << "calllog " << st.callLog << '\n';
    for (const auto& e : st.events) o << "event " << e.seq << ' ' << e.slot << '\n';
    for (const auto& f : st.faults)
        o << "fault " << hexText(f.function) << ' ' << f.rv << ' ' << optNumber(f.slot) << ' '
          << optNumber(f.mechanism) << ' ' << f.times << ' ' << optNumber(f.attribute) << ' '
          << (f.length ? f.length->text() : "-") << ' ' << f.skip << ' ' << f.acted << ' ' << f.logout
          << '\n';
    for (const auto& s : st.slots) {
        // presence is written as the integer value of its enum and cast back on reading.
        o << "slot " << hexText(s.reader) << ' ' << s.removable << ' ' << static_cast<int>(s.presence) << ' '
          << s.insertion << '\n';
        const Token& t = s.token;
        // All fields of the table are written, so reading the file back sets the same members.
        for (const auto& f : tokenFields())
            o << "field " << f.name << ' ' << hexText(tokenFieldValue(t, f)) << '\n';
        for (const auto& m : t.mechanisms)
            o << "mech " << m.type << ' ' << m.minKeySize << ' ' << m.maxKeySize << ' ' << m.flags << '\n';
        o << "journal " << hexBytes(t.journal) << '\n';
        for (const auto& k : t.keypadScript)
            o << "keypad " << k.cancel << ' ' << hexText(k.oldPin) << ' ' << hexText(k.newPin) << '\n';
        for (bool c : t.confirmScript) o << "confirm " << c << '\n';
        for (const auto& obj : t.objects) {
            // The attr lines that follow belong to this object; deserialize attaches them to the
            // last object line read.
            o << "object " << obj.handle << '\n';
            for (const auto& [type, value] : obj.attrs)
                o << "attr " << type << ' ' << hexBytes(value) << '\n';
        }
    }
    return o.str();
}

State deserialize(const std::string& text) {
    State st;
    std::istringstream in(text);
    std::string line;
    // Records after a slot line belong to that slot until the next slot line; obj gathers attr
    // lines in the same way.
    Slot* slot = nullptr;
    StoredObject* obj = nullptr;
    auto needSlot = [&] {
        if (!slot) throw std::invalid_argument("token record before any slot");
        return slot;
    };
    // Each line is one record: a tag word, then its argument words.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // A missing word fails the whole parse, with the line in the message.
        auto arg = [&](size_t i) -> const std::string& {
            if (i >= w.size()) throw std::invalid_argument("short record: " + line);
            return w[i];
        };
        // Blank lines and the header line are skipped.
        if (tag.empty() || tag == "klsoft-state") {
        } else if (tag == "counters") {
            st.nextHandle = parseNumber(arg(0));
            st.nextSerial = parseNumber(arg(1));
            st.nextEventSeq = parseNumber(arg(2));
        } else if (tag == "random") {
            st.randomOverride = parseNumber(arg(0)) != 0;
            st.randomPattern = unhexBytes(arg(1));
        } else if (tag == "calllog") {
            st.callLog = parseNumber(arg(0)) != 0;
        } else if (tag == "event") {
            st.events.push_back({parseNumber(arg(0)), parseNumber(arg(1))});
        } else if (tag == "fault") {
            // Attribute, length, skip, acted and logout came later: a rule written before them has none.
            std::optional<ReportedLength> length;
            // A rule of five words gets no attribute and no length, skip 0, and acted and logout
            // false.
            if (w.size() > 6 && arg(6) != "-") length = ReportedLength::parse(arg(6));
            FaultRule rule;
            rule.function = unhexText(arg(0));
            rule.rv = parseNumber(arg(1));
            rule.slot = parseOpt(arg(2));
            rule.mechanism = parseOpt(arg(3));
            rule.times = parseNumber(arg(4));
            rule.skip = w.size() > 7 ? parseNumber(arg(7)) : 0;
            rule.attribute = w.size() > 5 ? parseOpt(arg(5)) : std::nullopt;
            rule.length = length;
            rule.acted = w.size() > 8 && parseNumber(arg(8)) != 0;
            rule.logout = w.size() > 9 && parseNumber(arg(9)) != 0;
            st.faults.push_back(rule);
        } else if (tag == "slot") {
            // emplace_back may move the earlier slots, but slot is re-pointed at the new last one.
            // obj is cleared so that attr lines cannot reach an object of the previous slot.
            st.slots.emplace_back();
            slot = &st.slots.back();
            obj = nullptr;
            slot->reader = unhexText(arg(0));
            slot->removable = parseNumber(arg(1)) != 0;
            slot->presence = static_cast<Presence>(parseNumber(arg(2)));
            slot->insertion = parseNumber(arg(3));
        } else if (tag == "field") {
            // Unknown field names are skipped, so a file naming a field this table lacks still
            // loads.
            if (const TokenField* f = findTokenField(arg(0)))
                setTokenField(needSlot()->token, *f, unhexText(arg(1)));
        } else if (tag == "mech") {
            needSlot()->token.mechanisms.push_back(
                {parseNumber(arg(0)), parseNumber(arg(1)), parseNumber(arg(2)), parseNumber(arg(3))});
        } else if (tag == "journal") {
            needSlot()->token.journal = unhexBytes(arg(0));
        } else if (tag == "keypad") {
            needSlot()->token.keypadScript.push_back(
                {parseNumber(arg(0)) != 0, unhexText(arg(1)), unhexText(arg(2))});
        } else if (tag == "confirm") {
            needSlot()->token.confirmScript.push_back(parseNumber(arg(0)) != 0);
        } else if (tag == "object") {
            needSlot()->token.objects.emplace_back();
            // Re-pointed after every emplace_back, so it never keeps the address of an element
            // that the growing vector moved.
            obj = &slot->token.objects.back();
            obj->handle = parseNumber(arg(0));
        } else if (tag == "attr") {
            if (!obj) throw std::invalid_argument("attribute before any object");
            obj->attrs[parseNumber(arg(0))] = unhexBytes(arg(1));
        } else {
            // Any other tag fails the whole file, and StateLock reports that as CKR_DEVICE_ERROR.
            throw std::invalid_argument("unknown record: " + tag);
        }
    }
    return st;
}

// A new folder holds one removable reader with a fresh token.
static State initialState() {
    State st;
    Slot s;
    s.reader = "Kalvern Lum Reader 0";
    s.presence = Presence::Present;
    s.insertion = 1;
    // freshToken draws the serial from this new state's counter.
    s.token = freshToken(st);
    st.slots.push_back(s);
    return st;
}

std::string stateFolder() {
    // Tries KLSOFT_STATE first, then $HOME/.klsoft, then the home directory in the password entry,
    // then a per-uid folder under /tmp. An empty variable counts as unset.
    if (const char* env = getenv("KLSOFT_STATE"); env && *env) return env;
    if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.klsoft";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir) + "/.klsoft";
    return "/tmp/klsoft-" + std::to_string(getuid());
}

// The cached state of this process and the file identity it was read from.
namespace {
// One cache per process, tied to a folder. The stat identity and generation show whether state
// still matches the file on disk.
struct Cache {
    std::string folder;
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    off_t size = 0;
    unsigned long long generation = 0;
    State state;
};
Cache& cache() {
    static Cache c;
    return c;
}

void makeFolder(const std::string& path) {
    // Creates missing parents too; private to the user.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw RvError(CKR_DEVICE_ERROR, "cannot create state folder " + part);
        }
    }
}

long long nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Every write of the state counts up a number kept in the lock file, so that a
// process sees another's rewrite even when the file looks the same to stat
// (a reused inode, the same size, times within one clock tick).
unsigned long long readGeneration(int lockFd) {
    unsigned long long g = 0;
    // A new lock file, shorter than the counter, reads as generation 0.
    return pread(lockFd, &g, sizeof g, 0) == static_cast<ssize_t>(sizeof g) ? g : 0;
}

// A rewrite by any process renames a new file into place: another inode, or at
// least other times.
bool sameFile(const Cache& c, const struct stat& sb) {
    // The cache must be valid, and device, inode, size and both nanosecond times must all match.
    return c.valid && c.dev == sb.st_dev && c.ino == sb.st_ino && c.size == sb.st_size &&
           c.mtimeNs == nanoseconds(sb.st_mtim) && c.ctimeNs == nanoseconds(sb.st_ctim);
}

void remember(Cache& c, const struct stat& sb) {
    c.valid = true;
    c.dev = sb.st_dev;
    c.ino = sb.st_ino;
    c.size = sb.st_size;
    c.mtimeNs = nanoseconds(sb.st_mtim);
    c.ctimeNs = nanoseconds(sb.st_ctim);
}

// Files of the state folder hold keys and PINs: readable by the owner only.
FILE* openPrivate(const std::string& path, int flags, const char* mode) {
    // Mode 0600 applies only when the file is created; an existing file keeps its mode.
    int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    // No FILE owns the descriptor when fdopen fails, so it is closed here.
    if (!f) close(fd);
    return f;
}

// Writes a file of the folder whole, through a temporary file renamed into place, so that a
// reader finds the old text or the new one; false when it cannot.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = openPrivate(tmp, O_TRUNC, "w");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes buffered text, so its failure counts as a failed write too.
    if (f) ok = (fclose(f) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    // Nothing is renamed on failure, so the old file stays whole and the temporary file is
    // removed.
    unlink(tmp.c_str());
    return false;
}

std::string readFile(const std::string& path) {
    std::string out;
    // A missing or unreadable file reads as empty text; the "e" mode flag sets close-on-exec.
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}
}  // namespace

StateLock::StateLock()
    : folder_(stateFolder()) {
    Cache& c = cache();
    // A different folder from the cached one, as when KLSOFT_STATE changes, throws the cache away.
    // folderChanged_ is set only when an earlier folder was known.
    if (c.folder != folder_) {
        folderChanged_ = !c.folder.empty();
        c = Cache();
        c.folder = folder_;
    }
    makeFolder(folder_);
    std::string lockPath = folder_ + "/lock";
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RvError(CKR_DEVICE_ERROR, "cannot open " + lockPath);
    // Waits until no other process holds the lock, and retries when a signal interrupts the wait.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            throw RvError(CKR_DEVICE_ERROR, "cannot lock " + lockPath);
        }
    }
    std::string path = folder_ + "/state";
    // Read under the lock, so no commit of another process can come between this read and the
    // decision below.
    const unsigned long long generation = readGeneration(fd_);
    struct stat sb;
    // With no state file, the initial state is used and marked dirty so that the first commit
    // writes it. The cache stays invalid, so it matches no file.
    if (stat(path.c_str(), &sb) != 0) {
        c.state = initialState();
        c.valid = false;
        dirty_ = true;
    } else if (!sameFile(c, sb) || c.generation != generation) {
        try {
            c.state = deserialize(readFile(path));
        } catch (const std::exception& e) {
            flock(fd_, LOCK_UN);
            close(fd_);
            c.valid = false;
            throw RvError(CKR_DEVICE_ERROR, std::string("unreadable token state: ") + e.what());
        }
        remember(c, sb);
        c.generation = generation;
    }
    // Points into the process-wide cache, so changes are visible to the next StateLock even before
    // commit; the destructor forgets them when they stay uncommitted.
    state_ = &c.state;
}

void StateLock::commit() {
    // Only calls that marked the state dirty rewrite the file.
    if (!dirty_) return;
    std::string path = folder_ + "/state";
    if (!replaceFile(path, serialize(*state_))) {
        cache().valid = false;
        throw RvError(CKR_DEVICE_ERROR, "cannot write token state");
    }
    // The new number goes out before the cache trusts it: a failed write leaves
    // this process re-reading the file next time.
    const unsigned long long generation = readGeneration(fd_) + 1;
    cache().valid = false;
    if (pwrite(fd_, &generation, sizeof generation, 0) != static_cast<ssize_t>(sizeof generation))
        throw RvError(CKR_DEVICE_ERROR, "cannot write token state");
    struct stat sb;
    // If stat fails, the cache stays invalid and the next lock rereads the file it has just
    // written.
    if (stat(path.c_str(), &sb) == 0) {
        remember(cache(), sb);
        cache().generation = generation;
    }
    dirty_ = false;
}

void StateLock::discard() {
    // The next lock reads the file again, so changes made through this lock are lost.
    cache().valid = false;
    dirty_ = false;
}

StateLock::~StateLock() {
    if (dirty_) cache().valid = false;  // not committed: forget the half-changed copy
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

namespace {

// The longest snapshot name: a file name of the folder with room to spare.
constexpr size_t kLongestSnapshotName = 64;

bool plainNameCharacter(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
}

// A snapshot's file: a plain name only, so that no name leaves the folder.
std::string snapshotPath(const std::string& folder, const std::string& name) {
    // Allows only 1 to 64 letters, digits, '-' and '_'. "base-1" gives <folder>/snapshot-base-1,
    // while "a/b" or ".." is refused.
    if (name.empty() || name.size() > kLongestSnapshotName ||
        !std::all_of(name.begin(), name.end(), plainNameCharacter))
        throw std::invalid_argument("a snapshot name is 1 to " + std::to_string(kLongestSnapshotName) +
                                    " letters, digits, '-' or '_'");
    return folder + "/snapshot-" + name;
}

}  // namespace

void saveSnapshot(const std::string& folder, const std::string& name, const State& st) {
    const std::string path = snapshotPath(folder, name);
    // The copy leaves out the fault rules, the call-log switch and the event history.
    State kept = st;
    kept.faults.clear();
    kept.callLog = false;
    kept.events.clear();
    if (!replaceFile(path, serialize(kept))) throw std::runtime_error("cannot write snapshot " + name);
}

// Builds the state a restore would install: the snapshot's tokens, with the current call-log
// switch, event history and event counter, and no fault rules.
State restoredState(const std::string& folder, const std::string& name, const State& current) {
    const std::string path = snapshotPath(folder, name);
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) throw std::invalid_argument("no snapshot " + name);
    State st = deserialize(readFile(path));
    st.faults.clear();
    st.callLog = current.callLog;
    st.events = current.events;
    st.nextEventSeq = current.nextEventSeq;
    // Handle and serial counters never move back, so values issued after the snapshot are not
    // issued again.
    st.nextHandle = std::max(st.nextHandle, current.nextHandle);
    st.nextSerial = std::max(st.nextSerial, current.nextSerial);
    for (size_t i = 0; i < st.slots.size(); ++i) {
        const CK_ULONG now = i < current.slots.size() ? current.slots[i].insertion : 0;
        // Each slot's insertion ends above both values: snapshot 3 and current 5 give 6. Every
        // session and login of the current tokens then stops matching.
        st.slots[i].insertion = std::max(st.slots[i].insertion, now) + 1;
    }
    return st;
}

void appendCallLog(const std::string& folder, const std::string& line) {
    std::string path = folder + "/calls.log";
    // Appends one line per call; when the log cannot be opened, the line is dropped without an
    // error.
    FILE* f = openPrivate(path, O_APPEND, "a");
    if (!f) return;
    fputs(line.c_str(), f);
    fputc('\n', f);
    fclose(f);
}

std::string readCallLog(const std::string& folder) {
    return readFile(folder + "/calls.log");
}

void clearCallLog(const std::string& folder) {
    // Removing the file is enough, because appendCallLog creates it again on the next line.
    unlink((folder + "/calls.log").c_str());
}

}  // namespace softtoken
