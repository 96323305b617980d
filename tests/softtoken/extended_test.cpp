// The vendor's extended list: formatting, token information record, PIN
// unblocking, keypad PIN change and the journal.
#include "token_test_util.h"

#include <cstring>

using namespace sttest;

namespace {

class ExtendedTest : public TokenTest {
protected:
    // The block carries raw addresses of newSo, newUser and label, so those strings must stay
    // alive until the call returns. Each address goes through reinterpret_cast into a CK_ULONG, so
    // that type must be as wide as a pointer. Slot 0 is formatted, and soPin is the current SO PIN
    // that the entry point checks.
    CK_RV format(const std::string& soPin, const std::string& newSo, const std::string& newUser,
                 const std::string& label) {
        // The first word holds the block size. The other preset words stay as given, and the six
        // pointer and length words are filled in below.
        CK_ULONG block[KL_FORMAT_BLOCK_WORDS] = {
            KL_FORMAT_BLOCK_SIZE, 0, 0, 0, 0, 0, 2, 6, 6, 10, 10, 0, 0, 0};
        block[KL_FORMAT_WORD_SO_PIN] = reinterpret_cast<CK_ULONG>(newSo.data());
        block[KL_FORMAT_WORD_SO_PIN_LEN] = newSo.size();
        block[KL_FORMAT_WORD_USER_PIN] = reinterpret_cast<CK_ULONG>(newUser.data());
        block[KL_FORMAT_WORD_USER_PIN_LEN] = newUser.size();
        block[KL_FORMAT_WORD_LABEL] = reinterpret_cast<CK_ULONG>(label.data());
        block[KL_FORMAT_WORD_LABEL_LEN] = label.size();
        auto fn = mod.entry<KL_EXT_FORMAT>(KL_EXT_ENTRY_FORMAT);
        return fn(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.data())), soPin.size(), block);
    }
    // A fresh record is fetched on every call, so a check made after setToken sees the new values.
    // The record must start with its own size. memcpy writes and reads words without assuming the
    // byte buffer is aligned for CK_ULONG.
    CK_ULONG recordWord(size_t offset) {
        unsigned char rec[KL_TOKEN_INFO_RECORD_SIZE] = {};
        CK_ULONG size = KL_TOKEN_INFO_RECORD_SIZE, v;
        memcpy(rec, &size, sizeof size);
        // This is EXPECT rather than ASSERT because the helper returns a value. On failure the
        // word is still read from the zeroed record.
        EXPECT_EQ(mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec), CKR_OK);
        memcpy(&v, rec + offset, sizeof v);
        return v;
    }
};

// Each failing call changes one input from the successful call below: first the SO PIN, then a
// one-character user PIN.
TEST_F(ExtendedTest, FormatChecksSoPinAndResetsTheToken) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    // A counter below its full value makes the reset to 10 visible.
    soft().setTokenField(0, "userleft", "4");
    EXPECT_EQ(format("00000000", "11112222", "33334444", "Formatted"), CKR_PIN_INCORRECT);
    EXPECT_EQ(format("87654321", "11112222", "1", "Formatted"), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(format("87654321", "11112222", "33334444", "Formatted"), CKR_OK);
    auto t = soft().token(0);
    EXPECT_EQ(t["label"], "Formatted");
    EXPECT_EQ(t["userleft"], "10");
    // The GOST pair generated above is gone along with every other object.
    EXPECT_TRUE(soft().objects(0).empty());
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);  // the login ended
    EXPECT_EQ(login(s, "12345678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, "33334444"), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, "11112222", CKU_SO), CKR_OK);
}

TEST_F(ExtendedTest, TokenInformationRecord) {
    soft().setToken(0, {{"type", "4"}, {"microcode", "0x321"}, {"extflags", "0x480"}, {"userleft", "7"}});
    EXPECT_EQ(recordWord(KL_TOKEN_INFO_OFF_TYPE), 4u);
    EXPECT_EQ(recordWord(KL_TOKEN_INFO_OFF_MICROCODE), 0x321u);
    EXPECT_EQ(recordWord(KL_TOKEN_INFO_OFF_EXT_FLAGS), 0x480u);  // default PINs
    EXPECT_EQ(recordWord(KL_TOKEN_INFO_OFF_USER_RETRIES), 7u);
    // The earlier extflags value stays, and two bits are added once both PINs differ from their
    // defaults.
    soft().setToken(0, {{"userpin", "00001111"}, {"sopin", "22223333"}});
    EXPECT_EQ(recordWord(KL_TOKEN_INFO_OFF_EXT_FLAGS),
              0x480u | KL_TOKEN_FLAG_ADMIN_PIN_NOT_DEFAULT | KL_TOKEN_FLAG_USER_PIN_NOT_DEFAULT);
    // A zeroed record lacks the size word that the entry point checks.
    unsigned char rec[KL_TOKEN_INFO_RECORD_SIZE] = {};  // first word not 240
    EXPECT_EQ(mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec), CKR_ARGUMENTS_BAD);
    soft().removeToken(0);
    CK_ULONG size = KL_TOKEN_INFO_RECORD_SIZE;
    memcpy(rec, &size, sizeof size);
    EXPECT_EQ(mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ExtendedTest, UnblockNeedsSecurityOfficer) {
    soft().setToken(0, {{"userleft", "0"}});
    CK_SESSION_HANDLE s = open();
    auto unblock = mod.entry<KL_EXT_UNBLOCK_PIN>(KL_EXT_ENTRY_UNBLOCK_PIN);
    EXPECT_EQ(login(s, "12345678"), CKR_PIN_LOCKED);
    // Unblocking from a public session is refused. After the SO login it succeeds, and the old
    // user PIN works again.
    EXPECT_EQ(unblock(s), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, "87654321", CKU_SO), CKR_OK);
    ASSERT_EQ(unblock(s), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, "12345678"), CKR_OK);
}

TEST_F(ExtendedTest, KeypadPinChange) {
    auto keypad = mod.entry<KL_EXT_KEYPAD_CHANGE_PIN>(KL_EXT_ENTRY_KEYPAD_CHANGE_PIN);
    // Without the keypad field the token refuses keypad entry. The PIN pointers are null because
    // the PINs come from the keypad queue.
    EXPECT_EQ(keypad(0, nullptr, 0, nullptr, 0, KL_KEYPAD_CHANGE_USER_PIN_MODE), CKR_FUNCTION_NOT_SUPPORTED);
    soft().setTokenField(0, "keypad", "1");
    // Queued inputs are used one per call, in order: a cancel, a wrong old PIN, then the right old
    // PIN with 55556666.
    soft().queueKeypadCancel(0);
    soft().queueKeypad(0, "wrongpin", "55556666");
    soft().queueKeypad(0, "12345678", "55556666");
    const CK_RV expected[] = {CKR_FUNCTION_CANCELED, CKR_PIN_INCORRECT, CKR_OK,
                              CKR_FUNCTION_CANCELED /* nothing typed */};
    for (CK_RV rv : expected)
        EXPECT_EQ(keypad(0, nullptr, 0, nullptr, 0, KL_KEYPAD_CHANGE_USER_PIN_MODE), rv);
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s, "55556666"), CKR_OK);
}

// The journal follows the two-call size query. A null buffer returns only the length, and a short
// buffer is refused. Reading leaves the journal in place on the token.
TEST_F(ExtendedTest, JournalAndUnknownEntries) {
    auto journal = mod.entry<KL_EXT_JOURNAL>(KL_EXT_ENTRY_JOURNAL);
    Bytes bytes = {1, 2, 3, 4, 5};
    soft().setJournal(0, bytes);
    CK_ULONG len = 0;
    ASSERT_EQ(journal(0, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 5u);
    Bytes out(5);
    len = 2;
    EXPECT_EQ(journal(0, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    len = 5;
    ASSERT_EQ(journal(0, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(soft().journal(0), bytes);
    // Each listed entry number, called without arguments, reports CKR_FUNCTION_NOT_SUPPORTED.
    // Streaming n names the failing number.
    for (int n : {0, 1, 5, 12, 21, 25, 31})
        EXPECT_EQ(mod.entry<CK_RV (*)()>(n)(), CKR_FUNCTION_NOT_SUPPORTED) << n;
}

}  // namespace
