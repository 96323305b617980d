// The vendor's extended list: formatting, token information record, PIN
// unblocking, keypad PIN change and the journal.
#include "token_test_util.h"

#include <cstring>

using namespace sttest;

namespace {

class ExtendedTest : public TokenTest {
protected:
    CK_RV format(const std::string& soPin, const std::string& newSo, const std::string& newUser,
                 const std::string& label) {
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
    CK_ULONG recordWord(size_t offset) {
        unsigned char rec[KL_TOKEN_INFO_RECORD_SIZE] = {};
        CK_ULONG size = KL_TOKEN_INFO_RECORD_SIZE, v;
        memcpy(rec, &size, sizeof size);
        EXPECT_EQ(CKR_OK, mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec));
        memcpy(&v, rec + offset, sizeof v);
        return v;
    }
};

TEST_F(ExtendedTest, FormatChecksSoPinAndResetsTheToken) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(CKR_OK, login(s, "12345678"));
    gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    soft().setTokenField(0, "userleft", "4");
    EXPECT_EQ(CKR_PIN_INCORRECT, format("00000000", "11112222", "33334444", "Formatted"));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, format("87654321", "11112222", "1", "Formatted"));
    ASSERT_EQ(CKR_OK, format("87654321", "11112222", "33334444", "Formatted"));
    auto t = soft().token(0);
    EXPECT_EQ("Formatted", t["label"]);
    EXPECT_EQ("10", t["userleft"]);
    EXPECT_TRUE(soft().objects(0).empty());
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);  // the login ended
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "12345678"));
    EXPECT_EQ(CKR_OK, login(s, "33334444"));
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_OK, login(s, "11112222", CKU_SO));
}

TEST_F(ExtendedTest, TokenInformationRecord) {
    soft().setToken(0, {{"type", "4"}, {"microcode", "0x321"}, {"extflags", "0x480"}, {"userleft", "7"}});
    EXPECT_EQ(4u, recordWord(KL_TOKEN_INFO_OFF_TYPE));
    EXPECT_EQ(0x321u, recordWord(KL_TOKEN_INFO_OFF_MICROCODE));
    EXPECT_EQ(0x480u, recordWord(KL_TOKEN_INFO_OFF_EXT_FLAGS));  // default PINs
    EXPECT_EQ(7u, recordWord(KL_TOKEN_INFO_OFF_USER_RETRIES));
    soft().setToken(0, {{"userpin", "00001111"}, {"sopin", "22223333"}});
    EXPECT_EQ(0x480u | KL_TOKEN_FLAG_ADMIN_PIN_NOT_DEFAULT | KL_TOKEN_FLAG_USER_PIN_NOT_DEFAULT,
              recordWord(KL_TOKEN_INFO_OFF_EXT_FLAGS));
    unsigned char rec[KL_TOKEN_INFO_RECORD_SIZE] = {};  // first word not 240
    EXPECT_EQ(CKR_ARGUMENTS_BAD, mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec));
    soft().removeToken(0);
    CK_ULONG size = KL_TOKEN_INFO_RECORD_SIZE;
    memcpy(rec, &size, sizeof size);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, rec));
}

TEST_F(ExtendedTest, UnblockNeedsSecurityOfficer) {
    soft().setToken(0, {{"userleft", "0"}});
    CK_SESSION_HANDLE s = open();
    auto unblock = mod.entry<KL_EXT_UNBLOCK_PIN>(KL_EXT_ENTRY_UNBLOCK_PIN);
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, "12345678"));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, unblock(s));
    ASSERT_EQ(CKR_OK, login(s, "87654321", CKU_SO));
    ASSERT_EQ(CKR_OK, unblock(s));
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_OK, login(s, "12345678"));
}

TEST_F(ExtendedTest, KeypadPinChange) {
    auto keypad = mod.entry<KL_EXT_KEYPAD_CHANGE_PIN>(KL_EXT_ENTRY_KEYPAD_CHANGE_PIN);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, keypad(0, nullptr, 0, nullptr, 0, KL_KEYPAD_CHANGE_USER_PIN_MODE));
    soft().setTokenField(0, "keypad", "1");
    soft().queueKeypadCancel(0);
    soft().queueKeypad(0, "wrongpin", "55556666");
    soft().queueKeypad(0, "12345678", "55556666");
    const CK_RV expected[] = {CKR_FUNCTION_CANCELED, CKR_PIN_INCORRECT, CKR_OK,
                              CKR_FUNCTION_CANCELED /* nothing typed */};
    for (CK_RV rv : expected)
        EXPECT_EQ(rv, keypad(0, nullptr, 0, nullptr, 0, KL_KEYPAD_CHANGE_USER_PIN_MODE));
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(CKR_OK, login(s, "55556666"));
}

TEST_F(ExtendedTest, JournalAndUnknownEntries) {
    auto journal = mod.entry<KL_EXT_JOURNAL>(KL_EXT_ENTRY_JOURNAL);
    Bytes bytes = {1, 2, 3, 4, 5};
    soft().setJournal(0, bytes);
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, journal(0, nullptr, &len));
    EXPECT_EQ(5u, len);
    Bytes out(5);
    len = 2;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, journal(0, out.data(), &len));
    len = 5;
    ASSERT_EQ(CKR_OK, journal(0, out.data(), &len));
    EXPECT_EQ(bytes, out);
    EXPECT_EQ(bytes, soft().journal(0));
    for (int n : {0, 1, 5, 12, 21, 25, 31})
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, mod.entry<CK_RV (*)()>(n)()) << n;
}

}  // namespace
