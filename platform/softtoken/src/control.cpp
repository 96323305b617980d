// The control interface (klsoft_control.h): commands that tests and klsoftctl
// use to arrange readers, tokens, objects, scripts and fault rules.
#include <klsoft_control.h>

#include "gost_params.h"
#include "objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

namespace softtoken {
namespace {

using Words = std::vector<std::string>;

// Marks a command written wrongly. Like every std::exception, it reaches klsoft_control, which
// returns 1 with the message as output.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns word i or throws naming the index and the command word. w[0] exists here because
// runControl refuses an empty command before any handler runs.
const std::string& word(const Words& w, size_t i) {
    if (i >= w.size()) throw UsageError("missing argument " + std::to_string(i) + " of '" + w[0] + "'");
    return w[i];
}

// "key=value" split.
std::pair<std::string, std::string> keyValue(const std::string& text) {
    // Splits at the first '=', so a value may itself hold '=': "name=a=b" gives key "name" and
    // value "a=b".
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("expected key=value, got '" + text + "'");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// The slot id is an index into st.slots. A number past the last reader is a usage error, not a
// PKCS#11 return value.
Slot& slotArg(State& st, const Words& w, size_t i) {
    CK_SLOT_ID id = parseNumber(word(w, i));
    if (id >= st.slots.size()) throw UsageError("no slot " + w[i]);
    return st.slots[id];
}

// Every word from `from` on must be key=value with a key findTokenField knows. The first bad word
// throws, and runControl then discards the fields already set.
void setFields(Token& t, const Words& w, size_t from) {
    for (size_t i = from; i < w.size(); ++i) {
        auto [key, value] = keyValue(w[i]);
        const TokenField* f = findTokenField(key);
        if (!f) throw UsageError("unknown token field '" + key + "'");
        setTokenField(t, *f, value);
    }
}

// A token leaves or arrives: sessions of every process on it end.
void changePresence(State& st, Slot& s, Presence p) {
    // The id queued is s's position in st.slots, so s must be an element of that vector. insertion
    // counts each arrival and departure.
    s.presence = p;
    ++s.insertion;
    st.queueEvent(&s - st.slots.data());
}

// The private key of a GOST pair as PEM that gost-engine reads (test tools only).
std::string gostKeyPem(const AttributeMap& key) {
    // Missing attributes default to 0, so an object without CKA_CLASS or CKA_KEY_TYPE is refused
    // as not a private key or not a GOST key.
    if (ulongAttr(key, CKA_CLASS, 0) != CKO_PRIVATE_KEY) throw UsageError("not a private key");
    CK_KEY_TYPE type = ulongAttr(key, CKA_KEY_TYPE, 0);
    if (type != CKK_GOSTR3410 && type != CKK_KL_GOSTR3410_512) throw UsageError("not a GOST key");
    // The kind comes from the key type and its CKA_GOSTR3411_PARAMS. The curve parameters and the
    // secret value go to the encoder as stored.
    Bytes pem = crypto::gostPrivateKeyPem(gostKindOf(type, bytesAttr(key, CKA_GOSTR3411_PARAMS)),
                                          bytesAttr(key, CKA_GOSTR3410_PARAMS), bytesAttr(key, CKA_VALUE));
    return std::string(pem.begin(), pem.end());
}

// The reader's token goes away, or becomes one nobody can read.
std::string takeOut(State& st, StateLock& lock, const Words& w, Presence p) {
    Slot& s = slotArg(st, w, 1);
    // The old token, with its objects and scripts, is replaced by a default Token before the
    // presence changes, so an unrecognised reader holds no readable data.
    s.token = Token();
    changePresence(st, s, p);
    lock.markDirty();
    return std::string();
}

using Command = std::function<std::string(State& st, StateLock& lock, const Words& w)>;

// One row per command: name and what it does. Commands that change the state
// mark it so that it is written back.
const std::map<std::string, Command>& commands() {
    // Looked up by the first word. Each handler gets the locked state and returns the text handed
    // back to the caller, one newline-ended line per entry.
    static const std::map<std::string, Command> table = {
        {"readers",
         [](State& st, StateLock&, const Words&) {
             std::string out;
             for (size_t i = 0; i < st.slots.size(); ++i)
                 out += std::to_string(i) + " " + std::to_string(st.slots[i].removable) + " " +
                        std::to_string(static_cast<int>(st.slots[i].presence)) + " " + st.slots[i].reader +
                        "\n";
             return out;
         }},
        {"reader",
         [](State& st, StateLock& lock, const Words& w) -> std::string {
             const std::string& what = word(w, 1);
             Slot* s = nullptr;
             size_t from = 0;
             // add appends a reader, so its slot id is the old count. set edits an existing
             // reader.
             if (what == "add") {
                 st.slots.emplace_back();
                 s = &st.slots.back();
                 s->reader = word(w, 2);
                 from = 3;
             } else if (what == "set") {
                 s = &slotArg(st, w, 2);
                 from = 3;
             } else {
                 throw UsageError("reader add|set");
             }
             // Fields apply in order, so a repeated key keeps its last value. An unknown key
             // throws after add has already appended, and runControl's discard drops that reader.
             for (size_t i = from; i < w.size(); ++i) {
                 auto [key, value] = keyValue(w[i]);
                 if (key == "name")
                     s->reader = value;
                 else if (key == "removable")
                     s->removable = parseNumber(value) != 0;
                 else
                     throw UsageError("unknown reader field '" + key + "'");
             }
             // Only a new reader queues an event; renaming or changing removable does not.
             if (what == "add") st.queueEvent(st.slots.size() - 1);
             lock.markDirty();
             // The printed id is the reader's index, e.g. 2 when two readers existed before add.
             return std::to_string(s - st.slots.data()) + "\n";
         }},
        {"insert",
         [](State& st, StateLock& lock, const Words& w) {
             Slot& s = slotArg(st, w, 1);
             // freshToken gives the defaults; fields on the command line override them.
             Token t = freshToken(st);
             setFields(t, w, 2);
             // The keypad model has its keypad unless the command says otherwise.
             bool keypadGiven = std::any_of(w.begin() + 2, w.end(),
                                            [](const std::string& f) { return f.rfind("keypad=", 0) == 0; });
             if (!keypadGiven && t.model == kKeypadModel) t.keypad = 1;
             s.token = t;
             changePresence(st, s, Presence::Present);
             lock.markDirty();
             return std::string();
         }},
        {"remove",
         [](State& st, StateLock& lock, const Words& w) { return takeOut(st, lock, w, Presence::Empty); }},
        {"unrecognised", [](State& st, StateLock& lock,
                            const Words& w) { return takeOut(st, lock, w, Presence::Unrecognised); }},
        {"event",
         [](State& st, StateLock& lock, const Words& w) {
             CK_SLOT_ID id = parseNumber(word(w, 1));  // any id: the module reports what it is told
             // Without a count one event is queued. Count 0 queues none but still marks the state
             // dirty.
             unsigned long count = w.size() > 2 ? parseNumber(w[2]) : 1;
             for (unsigned long i = 0; i < count; ++i) st.queueEvent(id);
             lock.markDirty();
             return std::string();
         }},
        {"token",
         [](State& st, StateLock& lock, const Words& w) {
             Slot& s = slotArg(st, w, 1);
             // Any word after the slot means setting; the fields are printed only when the slot is
             // given alone.
             if (w.size() > 2) {
                 setFields(s.token, w, 2);
                 lock.markDirty();
                 return std::string();
             }
             std::string out;
             for (const auto& f : tokenFields())
                 out += std::string(f.name) + "=" + tokenFieldValue(s.token, f) + "\n";
             return out;
         }},
        {"drop-logins",
         [](State& st, StateLock& lock, const Words& w) {
             // Raising loginEpoch ends the logins, as a logout fault rule does in runCall. The
             // token and its objects stay.
             ++slotArg(st, w, 1).token.loginEpoch;
             lock.markDirty();
             return std::string();
         }},
        {"mechanisms",
         [](State& st, StateLock& lock, const Words& w) {
             Token& t = slotArg(st, w, 1).token;
             // With the slot alone the list is printed: type and flags in 0x form, key sizes in
             // decimal.
             if (w.size() == 2) {
                 std::string out;
                 for (const auto& m : t.mechanisms)
                     out += numberText(m.type) + " " + std::to_string(m.minKeySize) + " " +
                            std::to_string(m.maxKeySize) + " " + numberText(m.flags) + "\n";
                 return out;
             }
             if (w[2] == "set") {
                 // The new list replaces the old one whole, so "set" with no entries leaves the
                 // token with no mechanisms.
                 std::vector<MechanismEntry> list;
                 for (size_t i = 3; i < w.size(); ++i) {
                     std::vector<unsigned long> f;
                     std::istringstream in(w[i]);
                     // getline on ':' yields each field, e.g. "0x1:256:512:0x1" gives four
                     // numbers. Any other count throws.
                     for (std::string part; std::getline(in, part, ':');) f.push_back(parseNumber(part));
                     if (f.size() != 4) throw UsageError("mechanism as type:min:max:flags");
                     list.push_back({f[0], f[1], f[2], f[3]});
                 }
                 t.mechanisms = list;
             } else if (w[2] == "remove") {
                 // Each type named drops every entry of that type; a type not in the list changes
                 // nothing.
                 for (size_t i = 3; i < w.size(); ++i) {
                     CK_MECHANISM_TYPE type = parseNumber(w[i]);
                     std::vector<MechanismEntry> kept;
                     for (const auto& m : t.mechanisms)
                         if (m.type != type) kept.push_back(m);
                     t.mechanisms = kept;
                 }
             } else {
                 throw UsageError("mechanisms <slot> [set|remove ...]");
             }
             lock.markDirty();
             return std::string();
         }},
        {"object",
         [](State& st, StateLock& lock, const Words& w) {
             if (word(w, 1) != "add") throw UsageError("object add <slot> <attr>=<hex>...");
             Token& t = slotArg(st, w, 2).token;
             // The handle takes the next value of the state's counter, not the token's. The object
             // starts with no attributes.
             StoredObject o{st.nextHandle++, {}};
             for (size_t i = 3; i < w.size(); ++i) {
                 auto [key, value] = keyValue(w[i]);
                 // The attribute type is a number and the value hex. A repeated type keeps its
                 // last value, since attrs is indexed by type.
                 o.attrs[parseNumber(key)] = fromHex(value);
             }
             t.objects.push_back(o);
             lock.markDirty();
             return std::to_string(o.handle) + "\n";
         }},
        {"objects",
         [](State& st, StateLock&, const Words& w) {
             std::string out;
             for (const auto& o : slotArg(st, w, 1).token.objects) {
                 out += "object " + std::to_string(o.handle) + "\n";
                 for (const auto& [type, value] : o.attrs)
                     out += "  " + numberText(type) + " " + toHex(value) + "\n";
             }
             return out;
         }},
        {"session-objects",
         [](State&, StateLock&, const Words&) {
             // Only the count is printed, and it belongs to this process, not to the shared state.
             return std::to_string(process().sessionObjects.size()) + "\n";
         }},
        {"journal",
         [](State& st, StateLock& lock, const Words& w) {
             Token& t = slotArg(st, w, 1).token;
             // With no bytes given, the journal is printed. Setting needs an even number of hex
             // digits.
             if (w.size() == 2) return toHex(t.journal) + "\n";
             t.journal = fromHex(w[2]);
             lock.markDirty();
             return std::string();
         }},
        {"keypad",
         [](State& st, StateLock& lock, const Words& w) {
             Token& t = slotArg(st, w, 1).token;
             const std::string& what = word(w, 2);
             // Entries queue in order. "cancel" queues an entry without PINs; any other word is
             // taken as the old PIN, and the next word is the new one.
             if (what == "clear")
                 t.keypadScript.clear();
             else if (what == "cancel")
                 t.keypadScript.push_back({true, "", ""});
             else
                 t.keypadScript.push_back({false, what, word(w, 3)});
             lock.markDirty();
             return std::string();
         }},
        {"confirm",
         [](State& st, StateLock& lock, const Words& w) {
             Token& t = slotArg(st, w, 1).token;
             // Answers queue in command order. "clear" in the middle empties what came before it,
             // e.g. "yes clear no" leaves only no.
             for (size_t i = 2; i < w.size(); ++i) {
                 if (w[i] == "clear")
                     t.confirmScript.clear();
                 else if (w[i] == "yes" || w[i] == "no")
                     t.confirmScript.push_back(w[i] == "yes");
                 else
                     throw UsageError("confirm <slot> yes|no|clear...");
             }
             lock.markDirty();
             return std::string();
         }},
        {"random",
         [](State& st, StateLock& lock, const Words& w) {
             const std::string& what = word(w, 1);
             // Any word but "off" is read as a hex pattern. The empty-pattern check comes after
             // the state is set, and the discard in runControl undoes it.
             st.randomOverride = what != "off";
             st.randomPattern = what == "off" ? Bytes() : fromHex(what);
             if (st.randomOverride && st.randomPattern.empty()) throw UsageError("empty random pattern");
             lock.markDirty();
             return std::string();
         }},
        {"fault",
         [](State& st, StateLock& lock, const Words& w) {
             // word(w, 1) ensures that w[1] exists for the branches below.
             if (word(w, 1) == "clear") {
                 st.faults.clear();
             } else if (w[1] == "add") {
                 FaultRule r;
                 r.function = word(w, 2);
                 r.rv = parseNumber(word(w, 3));
                 for (size_t i = 4; i < w.size(); ++i) {
                     // "acted" and "logout" are bare flags; every other word is a key=value
                     // filter.
                     if (w[i] == "acted" || w[i] == "logout") {
                         (w[i] == "acted" ? r.acted : r.logout) = true;
                         continue;
                     }
                     auto [key, value] = keyValue(w[i]);
                     if (key == "slot")
                         r.slot = parseNumber(value);
                     else if (key == "mechanism")
                         r.mechanism = parseNumber(value);
                     else if (key == "times")
                         r.times = parseNumber(value);
                     else if (key == "skip")
                         r.skip = parseNumber(value);
                     else if (key == "attribute")
                         r.attribute = parseNumber(value);
                     else if (key == "length")
                         r.length = ReportedLength::parse(value);
                     else
                         throw UsageError("unknown fault filter '" + key + "'");
                 }
                 // These checks run after all words are read, so the order on the line does not
                 // matter. runCall treats acted, length and logout rules in separate branches.
                 if (r.acted && r.length)
                     throw UsageError("a length rule acts already: no 'acted' with 'length'");
                 if (r.logout && (r.acted || r.length))
                     throw UsageError(
                         std::string("a logout rule answers as the token does: no 'logout' with '") +
                         (r.acted ? "acted" : "length") + "'");
                 // A logout rule's call runs its handler and answers with the handler's rv, so
                 // only rv 0 is accepted.
                 if (r.logout && r.rv != CKR_OK)
                     throw UsageError("a logout rule answers as the token does: its rv is 0");
                 st.faults.push_back(r);
             } else {
                 throw UsageError("fault add|clear");
             }
             lock.markDirty();
             return std::string();
         }},
        {"faults",
         [](State& st, StateLock&, const Words&) {
             std::string out;
             // times is always printed, the other filters only when set. skip shows only while
             // nonzero, because firedFault lowers it as calls match.
             for (const auto& f : st.faults)
                 out += f.function + " " + numberText(f.rv) +
                        (f.slot ? " slot=" + std::to_string(*f.slot) : "") +
                        (f.mechanism ? " mechanism=" + numberText(*f.mechanism) : "") +
                        " times=" + std::to_string(f.times) +
                        (f.attribute ? " attribute=" + numberText(*f.attribute) : "") +
                        (f.length ? " length=" + f.length->text() : "") +
                        (f.skip ? " skip=" + std::to_string(f.skip) : "") + (f.acted ? " acted" : "") +
                        (f.logout ? " logout" : "") + "\n";
             return out;
         }},
        {"log",
         [](State& st, StateLock& lock, const Words& w) {
             // The log lives in the state folder, not in State, so clear needs no markDirty. on
             // and off only switch whether runCall appends lines.
             if (w.size() == 1) return readCallLog(lock.folder());
             if (w[1] == "clear") {
                 clearCallLog(lock.folder());
                 return std::string();
             }
             if (w[1] != "on" && w[1] != "off") throw UsageError("log on|off|clear");
             st.callLog = w[1] == "on";
             lock.markDirty();
             return std::string();
         }},
        {"snapshot",
         [](State& st, StateLock& lock, const Words& w) {
             const std::string& what = word(w, 1);
             if (what == "save") {
                 // save only writes the snapshot and leaves the state as it is, so nothing is
                 // marked dirty.
                 saveSnapshot(lock.folder(), word(w, 2), st);
                 return std::string();
             }
             if (what != "restore") throw UsageError("snapshot save|restore <name>");
             // restoredState also gets the current state. Its result replaces st whole and is
             // written back on commit.
             st = restoredState(lock.folder(), word(w, 2), st);
             lock.markDirty();
             return std::string();
         }},
        {"export-key",
         [](State& st, StateLock&, const Words& w) {
             // The handle is word 2 and the slot is word 1. Only that slot's token objects are
             // searched.
             CK_OBJECT_HANDLE h = parseNumber(word(w, 2));
             for (const auto& o : slotArg(st, w, 1).token.objects)
                 if (o.handle == h) return gostKeyPem(o.attrs);
             throw UsageError("no object " + w[2]);
         }},
    };
    return table;
}

// The command is found before any lock is taken, so an unknown name touches no state. The process
// mutex and the state lock are then held for the whole command.
std::string runControl(const Words& w) {
    if (w.empty()) throw UsageError("no command");
    auto it = commands().find(w[0]);
    if (it == commands().end()) throw UsageError("unknown command '" + w[0] + "'");
    std::lock_guard<std::recursive_mutex> guard(processMutex());
    StateLock lock;
    // If the state folder changed since the last call, the process switches to it first, as
    // runCall does.
    if (lock.folderChanged()) process().switchFolder(lock.state());
    std::string out;
    try {
        out = it->second(lock.state(), lock, w);
    } catch (...) {
        lock.discard();  // a command refused half-way changes nothing
        throw;
    }
    lock.commit();
    return out;
}

// Copies into malloc memory so klsoft_control_free can release it with free. When allocation
// fails, the caller gets NULL.
char* duplicate(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

}  // namespace
}  // namespace softtoken

extern "C" __attribute__((visibility("default"))) int klsoft_control(int argc, const char* const* argv,
                                                                     char** output) {
    int rc = 0;
    std::string text;
    try {
        softtoken::Words w;
        // A null argv entry becomes an empty word.
        for (int i = 0; i < argc; ++i) w.emplace_back(argv[i] ? argv[i] : "");
        text = softtoken::runControl(w);
    } catch (const std::exception& e) {
        // Usage, parsing and PKCS#11 errors all give rc 1 with their message as the text. An empty
        // message becomes "failed", so the output is never blank.
        rc = 1;
        text = e.what();
        if (text.empty()) text = "failed";
    }
    // The text is handed back on failure too; when output is NULL it is dropped.
    if (output) *output = softtoken::duplicate(text);
    return rc;
}

extern "C" __attribute__((visibility("default"))) void klsoft_control_free(char* output) {
    free(output);
}
