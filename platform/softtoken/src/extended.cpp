// The vendor's extended functions: formatting, extended token information,
// PIN unblocking, keypad PIN change and the journal.
#include "handlers.h"

#include <cstring>

namespace softtoken {

namespace {

// Implements the vendor's extended token operations on the slot's Token state. Caller blocks are
// arrays of CK_ULONG words, and word 0 must hold the expected block or record size. word and
// putWord go through memcpy, so a block needs no particular alignment. formatToken checks
// everything before it resets PINs, retry counters, label, objects and journal. extendedTokenInfo
// reports flags and the user's remaining retries, while unblockPin and keypadChangePin change user
// PIN state.
CK_ULONG word(const void* block, size_t index) {
    CK_ULONG v;
    memcpy(&v, static_cast<const unsigned char*>(block) + index * sizeof v, sizeof v);
    return v;
}

void putWord(void* record, size_t offset, CK_ULONG v) {
    memcpy(static_cast<unsigned char*>(record) + offset, &v, sizeof v);
}

// The text a pointer and length word pair of the block points to.
std::string blockText(const void* block, size_t ptrWord, size_t lenWord) {
    // The pointer word holds an address as an integer. A null pointer is allowed only with length
    // 0, and lengths of 4096 or more are refused.
    auto* p = reinterpret_cast<const char*>(word(block, ptrWord));
    CK_ULONG len = word(block, lenWord);
    require(p || len == 0, CKR_ARGUMENTS_BAD);
    require(len < 4096, CKR_ARGUMENTS_BAD);
    return std::string(p ? p : "", len);
}

}  // namespace

CK_RV formatToken(Ctx& c, CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, void* block) {
    Token& t = c.tokenSlot(slot).token;
    // Word 0 must equal the block size before any other word is read.
    require(block && word(block, 0) == KL_FORMAT_BLOCK_SIZE, CKR_ARGUMENTS_BAD);
    std::string newSo = blockText(block, KL_FORMAT_WORD_SO_PIN, KL_FORMAT_WORD_SO_PIN_LEN);
    std::string newUser = blockText(block, KL_FORMAT_WORD_USER_PIN, KL_FORMAT_WORD_USER_PIN_LEN);
    std::string label = blockText(block, KL_FORMAT_WORD_LABEL, KL_FORMAT_WORD_LABEL_LEN);
    // The current SO PIN is verified and both new PINs are length-checked before anything changes,
    // so a refused call leaves the token as it was.
    verifyPin(c, t, CKU_SO, pinText(soPin, soPinLen));
    checkPinLength(t, newSo);
    checkPinLength(t, newUser);
    // Words 9 and 10 carry the retry limits of the two PINs.
    if (CK_ULONG limit = word(block, 9)) t.soLimit = limit;
    // A limit word of 0 keeps the limit the token already has.
    if (CK_ULONG limit = word(block, 10)) t.userLimit = limit;
    t.soPin = newSo;
    t.userPin = newUser;
    t.userPinSet = 1;
    // Both retry counters restart at the limits, which may be new, and a label longer than 32
    // bytes is cut.
    t.soLeft = t.soLimit;
    t.userLeft = t.userLimit;
    t.label = label.substr(0, 32);
    // Formatting removes every object and the whole journal.
    t.objects.clear();
    t.journal.clear();
    ++t.loginEpoch;  // every process's login ends
    c.changed();
    return CKR_OK;
}

CK_RV extendedTokenInfo(Ctx& c, CK_SLOT_ID slot, void* record) {
    const Token& t = c.tokenSlot(slot).token;
    require(record && word(record, 0) == KL_TOKEN_INFO_RECORD_SIZE, CKR_ARGUMENTS_BAD);
    CK_ULONG flags = t.extFlags;
    // The not-default flags are worked out from the current PINs on each call and are never stored
    // back into extFlags.
    if (t.soPin != kDefaultSoPin) flags |= KL_TOKEN_FLAG_ADMIN_PIN_NOT_DEFAULT;
    if (t.userPin != kDefaultUserPin) flags |= KL_TOKEN_FLAG_USER_PIN_NOT_DEFAULT;
    putWord(record, KL_TOKEN_INFO_OFF_TYPE, t.type);
    putWord(record, KL_TOKEN_INFO_OFF_MICROCODE, t.microcode);
    putWord(record, KL_TOKEN_INFO_OFF_EXT_FLAGS, flags);
    putWord(record, KL_TOKEN_INFO_OFF_USER_RETRIES, t.userLeft);
    return CKR_OK;
}

CK_RV unblockPin(Ctx& c, CK_SESSION_HANDLE h) {
    Session& s = c.session(h);
    require(c.loggedIn(s.slot) == CKU_SO, CKR_USER_NOT_LOGGED_IN);
    Token& t = c.token(s);
    // Only the retry counter is restored; the user PIN itself stays the same.
    t.userLeft = t.userLimit;
    c.changed();
    return CKR_OK;
}

CK_RV keypadChangePin(Ctx& c, CK_SLOT_ID slot, CK_ULONG mode) {
    Token& t = c.tokenSlot(slot).token;
    require(t.keypad != 0, CKR_FUNCTION_NOT_SUPPORTED);
    require(mode == KL_KEYPAD_CHANGE_USER_PIN_MODE, CKR_ARGUMENTS_BAD);
    // Nothing typed on the keypad counts as the user cancelling.
    require(!t.keypadScript.empty(), CKR_FUNCTION_CANCELED);
    // The entry is taken off the script and the change recorded before it is checked. A cancelled
    // entry or a wrong old PIN therefore still uses up that scripted input.
    KeypadEntry entry = t.keypadScript.front();
    t.keypadScript.pop_front();
    c.changed();
    require(!entry.cancel, CKR_FUNCTION_CANCELED);
    verifyPin(c, t, CKU_USER, entry.oldPin);
    checkPinLength(t, entry.newPin);
    t.userPin = entry.newPin;
    return CKR_OK;
}

CK_RV readJournal(Ctx& c, CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len) {
    return copyOut(c.tokenSlot(slot).token.journal, buf, len);
}

}  // namespace softtoken
