// GoogleTest fixture over the software token: a fresh state folder per test
// (KLSOFT_STATE), the module's path, and typed wrappers of the control
// commands of klsoft_control.h.
#pragma once

#include <klpkcs11.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace softtoken {
namespace testing {

using Bytes = std::vector<unsigned char>;

// One attribute of an object: type and value bytes.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};
using Attributes = std::vector<Attribute>;

// Attribute helpers for provisioning templates.
Attribute ulongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attribute boolAttr(CK_ATTRIBUTE_TYPE type, bool value);
Attribute textAttr(CK_ATTRIBUTE_TYPE type, const std::string& value);
Attribute bytesAttr(CK_ATTRIBUTE_TYPE type, const Bytes& value);

struct ObjectDump {
    CK_OBJECT_HANDLE handle;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

struct Reader {
    CK_SLOT_ID slot;
    bool removable;
    bool present;       // a token is in the reader, readable or not
    bool unrecognised;  // the token in it cannot be read
    std::string name;
};

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

// One PKCS#11 call as the module saw it.
struct CallRecord {
    std::string function;
    CK_RV rv = 0;
    std::optional<CK_SLOT_ID> slot;
    std::optional<CK_SESSION_HANDLE> session;
    std::optional<CK_OBJECT_HANDLE> object;
    std::optional<CK_MECHANISM_TYPE> mechanism;
    Bytes parameter;
    Attributes tmpl;   // the call's template (C_GetAttributeValue: the types asked for)
    Attributes tmpl2;  // a second template: the private key's of C_GenerateKeyPair
};

class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fresh temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "klsoft-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    // Path of a file in the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file of the folder; answers its path.
    std::string write(const std::string& name, const Bytes& data) const;
    Bytes read(const std::string& name) const;

private:
    std::string path_;
};

// Whole files as bytes; writeFile answers the path it wrote.
std::string writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);

// Runs a command through the shell; answers its exit status (-1 when it did
// not exit normally) and fills *output with its standard output.
int runCommand(const std::string& command, std::string* output = nullptr);

// The token state of one folder and the control commands over it.
class SoftToken {
public:
    // Path of libklpkcs11lum.dylib as built.
    static std::string modulePath();

    // Makes a fresh temporary state folder and points KLSOFT_STATE at it; the
    // destructor removes the folder.
    SoftToken();
    ~SoftToken();
    SoftToken(const SoftToken&) = delete;
    SoftToken& operator=(const SoftToken&) = delete;

    const std::string& stateDir() const { return stateDir_.path(); }

    // Runs a raw command (see klsoft_control.h); throws ControlError on failure.
    std::string control(const std::vector<std::string>& words);

    // Readers and tokens.
    std::vector<Reader> readers();
    CK_SLOT_ID addReader(const std::string& name, bool removable = true);
    void setReader(CK_SLOT_ID slot, const std::string& name, bool removable);
    void insertToken(CK_SLOT_ID slot, const std::map<std::string, std::string>& fields = {});
    void removeToken(CK_SLOT_ID slot);
    void markUnrecognised(CK_SLOT_ID slot);
    void queueSlotEvent(CK_SLOT_ID slot, int count = 1);

    // Token fields by name (label, manufacturer, model, serial, hw, fw, flags,
    // type, microcode, extflags, keypad, userpin, sopin, userlimit, userleft,
    // solimit, soleft, minpin, maxpin, confirm).
    std::map<std::string, std::string> token(CK_SLOT_ID slot);
    void setToken(CK_SLOT_ID slot, const std::map<std::string, std::string>& fields);
    void setTokenField(CK_SLOT_ID slot, const std::string& key, const std::string& value) {
        setToken(slot, {{key, value}});
    }
    void dropLogins(CK_SLOT_ID slot);

    // Mechanisms.
    std::vector<MechanismEntry> mechanisms(CK_SLOT_ID slot);
    void setMechanisms(CK_SLOT_ID slot, const std::vector<MechanismEntry>& list);
    void removeMechanism(CK_SLOT_ID slot, CK_MECHANISM_TYPE type);

    // Objects.
    CK_OBJECT_HANDLE addObject(CK_SLOT_ID slot, const Attributes& attrs);
    std::vector<ObjectDump> objects(CK_SLOT_ID slot);
    unsigned long liveSessionObjects();

    // Journal, keypad, confirmation, random bytes.
    Bytes journal(CK_SLOT_ID slot);
    void setJournal(CK_SLOT_ID slot, const Bytes& bytes);
    void queueKeypad(CK_SLOT_ID slot, const std::string& oldPin, const std::string& newPin);
    void queueKeypadCancel(CK_SLOT_ID slot);
    void queueConfirmations(CK_SLOT_ID slot, const std::vector<bool>& answers);
    void setRandom(const Bytes& pattern);
    void clearRandom();

    // Fault rules: the named function returns rv (without doing anything) when
    // the filters match; times = 0 means every matching call; the first `skip`
    // matching calls pass untouched.
    void addFault(const std::string& function, CK_RV rv, std::optional<CK_SLOT_ID> slot = std::nullopt,
                  std::optional<CK_MECHANISM_TYPE> mechanism = std::nullopt, unsigned times = 0,
                  unsigned skip = 0);
    // Length rules: the function acts, and when it succeeds reports `length`
    // ("+n": n past the room it was given, or a number) for each buffer it was
    // given, or only for the value of `attribute` (see the README).
    void addLengthFault(const std::string& function, const std::string& length,
                        std::optional<CK_ATTRIBUTE_TYPE> attribute = std::nullopt);
    // An acting rule, once: the function's next call does its work, then answers rv with the
    // handles, lengths and counts it writes back left as they were passed.
    void addActingFault(const std::string& function, CK_RV rv);
    // A logout rule: the function's matching calls (the first `skip` let pass, then `times`, 0 for
    // every one) end every process's login to the token of the call's slot, then run as usual.
    void addLogoutFault(const std::string& function, unsigned times = 1, unsigned skip = 0,
                        std::optional<CK_SLOT_ID> slot = std::nullopt);
    void clearFaults();

    // Call log.
    void enableCallLog(bool on = true);
    void clearCallLog();
    std::vector<CallRecord> callLog();

    // PEM "PRIVATE KEY" of a GOST key pair (handle of its private key).
    std::string exportKeyPem(CK_SLOT_ID slot, CK_OBJECT_HANDLE privateKey);

private:
    TempFolder stateDir_;
    std::string previousState_;
    bool hadPrevious_ = false;
};

// Fixture: one SoftToken per test.
class SoftTokenTest : public ::testing::Test {
protected:
    SoftToken token_;
    SoftToken& soft() { return token_; }
    static std::string modulePath() { return SoftToken::modulePath(); }
};

// Hex and text helpers for tests.
std::string toHex(const Bytes& bytes);
Bytes fromHex(const std::string& hex);
Bytes bytesOf(const std::string& text);

}  // namespace testing
}  // namespace softtoken
