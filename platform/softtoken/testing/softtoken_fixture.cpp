/*
 * Test helpers that drive the token module through its control entry point, plus small utilities
 * for attributes, hex text, files, folders and shell commands. The module is loaded once per test
 * program and its control and release functions are cached. A SoftToken points KLSOFT_STATE at its
 * own temporary folder while it lives and restores the earlier value afterwards. Each of its
 * methods builds a word list and sends it through control(), which runs the command against that
 * folder. The methods then parse the module's text reply, which is newline-separated and carries
 * bytes as lowercase hex, into test-friendly types.
 */
#include "softtoken_fixture.h"

#include <klsoft_control.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace softtoken {
namespace testing {

namespace {

// Decimal text for control words; bools pass through as 0 or 1, so removable=true is sent as
// "removable=1".
std::string num(unsigned long v) {
    return std::to_string(v);
}

// The module stays loaded for the life of the test program, so that session
// objects and other per-process state survive between control calls.
struct ControlEntry {
    klsoft_control_fn control = nullptr;
    klsoft_control_free_fn release = nullptr;
    // RTLD_NOW makes unresolved symbols fail here rather than at first use. Both symbols are
    // required, and either a failed load or a missing symbol throws ControlError; the handle is
    // never closed.
    ControlEntry() {
        void* module = dlopen(SoftToken::modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) throw ControlError(std::string("cannot load the token module: ") + dlerror());
        control = reinterpret_cast<klsoft_control_fn>(dlsym(module, KLSOFT_CONTROL_SYMBOL));
        release = reinterpret_cast<klsoft_control_free_fn>(dlsym(module, KLSOFT_CONTROL_FREE_SYMBOL));
        if (!control || !release) throw ControlError("the token module has no control interface");
    }
};

// A function-local static, so the module loads on the first control call only. If the constructor
// throws, the static stays unbuilt and the next call tries again.
const ControlEntry& entry() {
    static ControlEntry e;
    return e;
}

// Splits on '\n' and drops empty lines, so "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Base 0 accepts the module's hex and decimal forms: "0x10" and "16" both give 16, but "010" gives
// 8. Text with no number throws std::invalid_argument.
unsigned long number(const std::string& text) {
    return std::stoul(text, nullptr, 0);
}

// Appends key=value words in std::map key order, not insertion order.
std::vector<std::string> withFields(std::vector<std::string> words,
                                    const std::map<std::string, std::string>& f) {
    for (const auto& [k, v] : f) words.push_back(k + "=" + v);
    return words;
}

}  // namespace

// Native width and byte order of CK_ULONG, e.g. 8 little-endian bytes on x86-64 Linux.
Attribute ulongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    return {type, Bytes(p, p + sizeof value)};
}
Attribute boolAttr(CK_ATTRIBUTE_TYPE type, bool value) {
    return {type, Bytes{static_cast<unsigned char>(value)}};
}
Attribute textAttr(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return {type, Bytes(value.begin(), value.end())};
}
Attribute bytesAttr(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    return {type, value};
}

// Two lowercase digits per byte: {0x0a, 0xff} gives "0aff".
std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads pairs of digits; an odd trailing digit is ignored, so "abc" gives {0xab}.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// mkdtemp fills in the XXXXXX in place and creates the folder, so the path is taken only after it
// succeeds.
TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::write(const std::string& name, const Bytes& data) const {
    return writeFile(file(name), data);
}

Bytes TempFolder::read(const std::string& name) const {
    return readFile(file(name));
}

// Truncates any existing file and returns the path so a call can be used inline.
std::string writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

// A missing or unreadable file yields empty Bytes rather than an error.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the command through the shell and captures only stdout. The exit code is returned, or -1
// when the process did not exit normally, e.g. when killed by a signal.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SoftToken::modulePath() {
    return KLSOFT_MODULE_PATH;
}

// Remembers whether the variable was set, and to what, so the destructor can put back exactly that
// state, including unset.
SoftToken::SoftToken() {
    if (const char* prev = getenv("KLSOFT_STATE")) {
        hadPrevious_ = true;
        previousState_ = prev;
    }
    setenv("KLSOFT_STATE", stateDir_.path().c_str(), 1);
}

SoftToken::~SoftToken() {
    if (hadPrevious_)
        setenv("KLSOFT_STATE", previousState_.c_str(), 1);
    else
        unsetenv("KLSOFT_STATE");
}

// Sets the variable only for this one call and then restores whatever value or absence was there.
// This lets an older SoftToken issue commands while a newer one owns the variable.
std::string SoftToken::control(const std::vector<std::string>& words) {
    // Commands act on this object's folder even when another SoftToken is newer.
    const char* current = getenv("KLSOFT_STATE");
    std::string saved = current ? current : "";
    setenv("KLSOFT_STATE", stateDir_.path().c_str(), 1);
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    char* output = nullptr;
    // Passes an explicit count; the argv array has no null terminator.
    int rc = entry().control(static_cast<int>(argv.size()), argv.data(), &output);
    std::string text = output ? output : "";
    // The reply was allocated by the module, so it is freed with the module's own release function
    // after being copied.
    entry().release(output);
    if (current)
        setenv("KLSOFT_STATE", saved.c_str(), 1);
    else
        unsetenv("KLSOFT_STATE");
    // A nonzero result throws ControlError carrying the command's first word and the module's
    // text.
    if (rc != 0) throw ControlError("klsoft control '" + (words.empty() ? "" : words[0]) + "': " + text);
    return text;
}

// Each line is "slot removable presence name". The name is the rest of the line and may hold
// spaces. Presence 2 counts as both present and unrecognised, matching Presence::Unrecognised.
std::vector<Reader> SoftToken::readers() {
    std::vector<Reader> out;
    for (const auto& line : lines(control({"readers"}))) {
        std::istringstream in(line);
        Reader r;
        int removable = 0, presence = 0;
        in >> r.slot >> removable >> presence;
        std::getline(in >> std::ws, r.name);
        r.removable = removable;
        r.present = presence != 0;
        r.unrecognised = presence == 2;
        out.push_back(r);
    }
    return out;
}

// The reply text is the new slot's id.
CK_SLOT_ID SoftToken::addReader(const std::string& name, bool removable) {
    return number(control({"reader", "add", name, "removable=" + num(removable)}));
}

void SoftToken::setReader(CK_SLOT_ID slot, const std::string& name, bool removable) {
    control({"reader", "set", num(slot), "name=" + name, "removable=" + num(removable)});
}

void SoftToken::insertToken(CK_SLOT_ID slot, const std::map<std::string, std::string>& fields) {
    control(withFields({"insert", num(slot)}, fields));
}
void SoftToken::removeToken(CK_SLOT_ID slot) {
    control({"remove", num(slot)});
}
void SoftToken::markUnrecognised(CK_SLOT_ID slot) {
    control({"unrecognised", num(slot)});
}
// Sends the count along with the slot to the event command.
void SoftToken::queueSlotEvent(CK_SLOT_ID slot, int count) {
    control({"event", num(slot), num(count)});
}

// Each line is split at its first '=', so values may themselves contain '='.
std::map<std::string, std::string> SoftToken::token(CK_SLOT_ID slot) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines(control({"token", num(slot)}))) {
        size_t eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}
void SoftToken::setToken(CK_SLOT_ID slot, const std::map<std::string, std::string>& fields) {
    control(withFields({"token", num(slot)}, fields));
}
void SoftToken::dropLogins(CK_SLOT_ID slot) {
    control({"drop-logins", num(slot)});
}

// Each line holds four numbers, type, min, max and flags, in any base number() accepts.
std::vector<MechanismEntry> SoftToken::mechanisms(CK_SLOT_ID slot) {
    std::vector<MechanismEntry> out;
    for (const auto& line : lines(control({"mechanisms", num(slot)}))) {
        std::istringstream in(line);
        std::string type, min, max, flags;
        in >> type >> min >> max >> flags;
        out.push_back({number(type), number(min), number(max), number(flags)});
    }
    return out;
}
// Encodes each entry as type:min:max:flags after the "set" word.
void SoftToken::setMechanisms(CK_SLOT_ID slot, const std::vector<MechanismEntry>& list) {
    std::vector<std::string> words{"mechanisms", num(slot), "set"};
    for (const auto& m : list)
        words.push_back(num(m.type) + ":" + num(m.minKeySize) + ":" + num(m.maxKeySize) + ":" + num(m.flags));
    control(words);
}
void SoftToken::removeMechanism(CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
    control({"mechanisms", num(slot), "remove", num(type)});
}

// Attributes travel as type=hex words; the reply is the new object's handle.
CK_OBJECT_HANDLE SoftToken::addObject(CK_SLOT_ID slot, const Attributes& attrs) {
    std::vector<std::string> words{"object", "add", num(slot)};
    for (const auto& a : attrs) words.push_back(num(a.type) + "=" + toHex(a.value));
    return number(control(words));
}

// An "object <handle>" line starts a dump, and the following "<type> <hex>" lines fill it.
// Attribute lines before the first object line are dropped.
std::vector<ObjectDump> SoftToken::objects(CK_SLOT_ID slot) {
    std::vector<ObjectDump> out;
    for (const auto& line : lines(control({"objects", num(slot)}))) {
        std::istringstream in(line);
        std::string first, second;
        in >> first >> second;
        if (first == "object") {
            out.push_back({number(second), {}});
        } else if (!out.empty()) {
            out.back().attributes[number(first)] = fromHex(second);
        }
    }
    return out;
}

unsigned long SoftToken::liveSessionObjects() {
    return number(control({"session-objects"}));
}

// Only the first line is read as hex; an empty reply gives empty Bytes.
Bytes SoftToken::journal(CK_SLOT_ID slot) {
    auto l = lines(control({"journal", num(slot)}));
    return l.empty() ? Bytes() : fromHex(l[0]);
}
void SoftToken::setJournal(CK_SLOT_ID slot, const Bytes& bytes) {
    control({"journal", num(slot), toHex(bytes)});
}
void SoftToken::queueKeypad(CK_SLOT_ID slot, const std::string& oldPin, const std::string& newPin) {
    control({"keypad", num(slot), oldPin, newPin});
}
void SoftToken::queueKeypadCancel(CK_SLOT_ID slot) {
    control({"keypad", num(slot), "cancel"});
}
// One yes or no word per answer, in the given order.
void SoftToken::queueConfirmations(CK_SLOT_ID slot, const std::vector<bool>& answers) {
    std::vector<std::string> words{"confirm", num(slot)};
    for (bool a : answers) words.push_back(a ? "yes" : "no");
    control(words);
}
void SoftToken::setRandom(const Bytes& pattern) {
    control({"random", toHex(pattern)});
}
void SoftToken::clearRandom() {
    control({"random", "off"});
}

// Zero times and skip are left out, which matches FaultRule's defaults, where times 0 means every
// matching call.
void SoftToken::addFault(const std::string& function, CK_RV rv, std::optional<CK_SLOT_ID> slot,
                         std::optional<CK_MECHANISM_TYPE> mechanism, unsigned times, unsigned skip) {
    std::vector<std::string> words{"fault", "add", function, num(rv)};
    if (slot) words.push_back("slot=" + num(*slot));
    if (mechanism) words.push_back("mechanism=" + num(*mechanism));
    if (times) words.push_back("times=" + num(times));
    if (skip) words.push_back("skip=" + num(skip));
    control(words);
}
// The rv word is 0. The length text takes ReportedLength's form, a number or "+n" past the room
// given.
void SoftToken::addLengthFault(const std::string& function, const std::string& length,
                               std::optional<CK_ATTRIBUTE_TYPE> attribute) {
    std::vector<std::string> words{"fault", "add", function, "0", "length=" + length};
    if (attribute) words.push_back("attribute=" + num(*attribute));
    control(words);
}
// An acting rule is always limited to a single matching call.
void SoftToken::addActingFault(const std::string& function, CK_RV rv) {
    control({"fault", "add", function, num(rv), "times=1", "acted"});
}
// rv 0 here, so the call still answers as the token does after the logins end.
void SoftToken::addLogoutFault(const std::string& function, unsigned times, unsigned skip,
                               std::optional<CK_SLOT_ID> slot) {
    std::vector<std::string> words{"fault", "add", function, "0", "logout"};
    if (slot) words.push_back("slot=" + num(*slot));
    if (times) words.push_back("times=" + num(times));
    if (skip) words.push_back("skip=" + num(skip));
    control(words);
}
void SoftToken::clearFaults() {
    control({"fault", "clear"});
}

void SoftToken::enableCallLog(bool on) {
    control({"log", on ? "on" : "off"});
}
void SoftToken::clearCallLog() {
    control({"log", "clear"});
}

// Each line is the function name, then key=value fields; unknown keys are skipped. A template
// value is a comma-separated list of type:hex pairs, and template2 fills tmpl2.
std::vector<CallRecord> SoftToken::callLog() {
    std::vector<CallRecord> out;
    for (const auto& line : lines(control({"log"}))) {
        std::istringstream in(line);
        CallRecord r;
        in >> r.function;
        for (std::string field; in >> field;) {
            size_t eq = field.find('=');
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "rv")
                r.rv = number(value);
            else if (key == "slot")
                r.slot = number(value);
            else if (key == "session")
                r.session = number(value);
            else if (key == "object")
                r.object = number(value);
            else if (key == "mechanism")
                r.mechanism = number(value);
            else if (key == "param")
                r.parameter = fromHex(value);
            else if (key == "template" || key == "template2") {
                std::istringstream attrs(value);
                for (std::string a; std::getline(attrs, a, ',');) {
                    size_t colon = a.find(':');
                    (key == "template" ? r.tmpl : r.tmpl2)
                        .push_back({number(a.substr(0, colon)), fromHex(a.substr(colon + 1))});
                }
            }
        }
        out.push_back(r);
    }
    return out;
}

// Returns the command's text unchanged.
std::string SoftToken::exportKeyPem(CK_SLOT_ID slot, CK_OBJECT_HANDLE privateKey) {
    return control({"export-key", num(slot), num(privateKey)});
}

}  // namespace testing
}  // namespace softtoken
