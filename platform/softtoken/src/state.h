// The token state that processes share: readers, tokens, objects, PINs and
// counters, journal, slot events, scripts, fault rules. It lives in one file
// of the state folder and is read and written under an flock.
#pragma once

#include "common.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace softtoken {

using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

struct StoredObject {
    CK_OBJECT_HANDLE handle = 0;
    AttributeMap attrs;
};

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

struct KeypadEntry {
    bool cancel = false;
    std::string oldPin;
    std::string newPin;
};

struct Token {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    CK_ULONG hwMajor = 1;
    CK_ULONG fwMajor = 1;
    CK_ULONG extraFlags = 0;  // OR-ed into CK_TOKEN_INFO flags
    CK_ULONG type = 1;        // word 8 of the extended record
    CK_ULONG microcode = 0;
    CK_ULONG extFlags = 0;  // word 40, without the "PIN not default" bits
    CK_ULONG keypad = 0;
    std::string userPin;
    std::string soPin;
    CK_ULONG userLimit = 10;
    CK_ULONG userLeft = 10;
    CK_ULONG soLimit = 10;
    CK_ULONG soLeft = 10;
    CK_ULONG minPin = 4;
    CK_ULONG maxPin = 32;
    CK_ULONG confirmDefault = 1;  // answer to a confirmation nobody scripted
    CK_ULONG userPinSet = 1;
    CK_ULONG loginEpoch = 0;  // changes end every process's login
    std::vector<MechanismEntry> mechanisms;
    Bytes journal;
    std::deque<KeypadEntry> keypadScript;
    std::deque<bool> confirmScript;
    std::vector<StoredObject> objects;
};

enum class Presence { Empty = 0, Present = 1, Unrecognised = 2 };

struct Slot {
    std::string reader;
    bool removable = true;
    Presence presence = Presence::Empty;
    CK_ULONG insertion = 0;  // changes whenever the token goes or comes
    Token token;
};

// The length (or count) a length rule makes a call report for a buffer it
// was given: a number, or one counted past the room the call was given.
struct ReportedLength {
    CK_ULONG value = 0;
    bool pastRoom = false;

    CK_ULONG of(CK_ULONG room) const { return pastRoom ? room + value : value; }
    // "+n" past the room, or the number; parse throws std::invalid_argument.
    std::string text() const;
    static ReportedLength parse(const std::string& text);
};

struct FaultRule {
    std::string function;
    CK_RV rv = 0;
    std::optional<CK_SLOT_ID> slot;
    std::optional<CK_MECHANISM_TYPE> mechanism;
    unsigned long times = 0;  // 0 = every matching call
    // The first `skip` matching calls pass through untouched, each using one up.
    unsigned long skip = 0;
    // Only calls whose template holds this attribute match.
    std::optional<CK_ATTRIBUTE_TYPE> attribute;
    // A length rule: the call acts, and when it succeeds it answers rv with
    // this length for each buffer it was given (only for the attribute, when
    // one is named); calls without such a buffer do not match.
    std::optional<ReportedLength> length;
    // An acting rule: the call does its work and keeps it, then answers rv, its handles, lengths
    // and counts left as the caller passed them, as a token whose answer was lost on the way back.
    bool acted = false;
    // A logout rule: the call first ends every process's login to the token of its slot (to every
    // token when it has none), as `drop-logins` does, then runs and answers as the token does.
    bool logout = false;
};

struct SlotEvent {
    CK_ULONG seq;
    CK_SLOT_ID slot;
};

struct State {
    CK_ULONG nextHandle = 1;
    CK_ULONG nextSerial = 1;
    CK_ULONG nextEventSeq = 1;
    std::vector<Slot> slots;
    std::vector<SlotEvent> events;
    bool randomOverride = false;
    Bytes randomPattern;
    std::vector<FaultRule> faults;
    bool callLog = false;

    void queueEvent(CK_SLOT_ID slot);
};

// Default PINs and texts of a fresh token.
extern const char* const kDefaultUserPin;
extern const char* const kDefaultSoPin;
extern const char* const kDefaultModel;
// The model whose PIN can be entered on its own keypad.
extern const char* const kKeypadModel;

// A fresh token as the factory delivers it (serial from the state's counter).
Token freshToken(State& st);
std::vector<MechanismEntry> defaultMechanisms();

// Named token fields: the control commands and the state file share this table.
struct TokenField {
    const char* name;
    std::string Token::*text;
    CK_ULONG Token::*number;
};
const std::vector<TokenField>& tokenFields();
const TokenField* findTokenField(const std::string& name);
std::string tokenFieldValue(const Token& t, const TokenField& f);
void setTokenField(Token& t, const TokenField& f, const std::string& value);

std::string serialize(const State& st);
State deserialize(const std::string& text);

// The state folder: KLSOFT_STATE, or a per-user default.
std::string stateFolder();

// Exclusive access to the state of the current folder. Construction takes the
// lock and (re)reads the file when another process changed it; commit() writes.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    State& state() { return *state_; }
    const std::string& folder() const { return folder_; }
    void markDirty() { dirty_ = true; }
    // Writes the state back when marked dirty.
    void commit();
    // Forgets this process's copy, changed or not; the next lock reads the file.
    void discard();
    // True when this lock switched to a different folder than the last one.
    bool folderChanged() const { return folderChanged_; }

private:
    std::string folder_;
    int fd_ = -1;
    State* state_ = nullptr;
    bool dirty_ = false;
    bool folderChanged_ = false;
};

// Snapshots of the shared state, files of the state folder named by plain
// names (letters, digits, '-', '_'). A snapshot holds the readers and tokens
// and the random-bytes override; fault rules, the call-log switch and slot
// events are not part of it.
void saveSnapshot(const std::string& folder, const std::string& name, const State& st);
// The state a restore puts in place of `current`: the snapshot's readers,
// tokens and random-bytes override, no fault rules, and `current`'s call-log
// switch and slot events. Counters that name new things (object handles,
// serial numbers, event numbers) go on from the larger of the two, and every
// slot counts as taken out and put back, so that no process keeps a session
// or login across the restore nor meets a handle it held for something else.
State restoredState(const std::string& folder, const std::string& name, const State& current);

// Appends a line to the shared call log; reads it back.
void appendCallLog(const std::string& folder, const std::string& line);
std::string readCallLog(const std::string& folder);
void clearCallLog(const std::string& folder);

}  // namespace softtoken
