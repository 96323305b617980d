// The vendor's extended functions: formatting, journal, keypad PIN change,
// unblocking, token information and the mechanism survey.

#include "p11_test_support.h"

namespace {

using namespace p11test;
using softtoken::testing::MechanismEntry;

class ExtTest : public P11Test {
protected:
    // The base setup has to run before a token slot is picked into slot_.
    void SetUp() override {
        P11Test::SetUp();
        pickTokenSlot(false);
    }
};

// Listing keys and certificates first fills both caches, so the test can see formatting drop them
// along with the session and login state.
TEST_F(ExtTest, FormattingLeavesNoDeadSessionBehind) {
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    PKCS11_KEY* keys = nullptr;
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_keys(slot_->token, &keys, &n), 0);
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    // The label length, 9, matches "Formatted", and the new user PIN becomes 24682468.
    ASSERT_EQ(PKCS11_format_token(slot_, kSoPin, 8, "24682468", 8, "Formatted", 9), 0);
    EXPECT_EQ(PRIVSLOT(slot_)->haveSession, 0);
    EXPECT_EQ(PRIVSLOT(slot_)->loggedIn, 0);
    // Records read on the closed session are gone.
    EXPECT_EQ(PRIVTOKEN(slot_->token)->nkeys, -1);
    EXPECT_EQ(PRIVTOKEN(slot_->token)->ncerts, -1);
    EXPECT_EQ(soft().token(id_)["label"], "Formatted");
    // The next operations open a fresh session.
    unsigned char buf[4];
    // No session exists after formatting, so this call has to open one.
    EXPECT_EQ(PKCS11_generate_random(slot_, buf, sizeof buf), 0);
    EXPECT_EQ(PKCS11_login(slot_, 0, "24682468"), 0);
    EXPECT_EQ(PKCS11_login(slot_, 1, kSoPin), 0);

    // A wrong SO PIN fails the formatting, with the module's CKR_PIN_INCORRECT queued under the
    // function's name.
    EXPECT_EQ(PKCS11_format_token(slot_, "00000000", 8, kUserPin, 8, "x", 1), -1);
    EXPECT_QUEUED("PKCS11_format_token", static_cast<int>(CKR_PIN_INCORRECT));
    ASSERT_EQ(PKCS11_logout(slot_), 0);

    // A close of the sessions that the token fails, made or not, fails the
    // formatting; the next call ends what is left and works on a fresh session.
    for (bool made : {true, false}) {
        SCOPED_TRACE(made ? "close made, its answer lost" : "close not made");
        ASSERT_EQ(PKCS11_login(slot_, 0, "24682468"), 0);
        // The acting fault closes the sessions yet reports CKR_DEVICE_ERROR. The plain fault fails
        // the close without doing it.
        if (made)
            soft().addActingFault("C_CloseAllSessions", CKR_DEVICE_ERROR);
        else
            soft().addFault("C_CloseAllSessions", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(PKCS11_format_token(slot_, kSoPin, 8, kUserPin, 8, "x", 1), -1);
        EXPECT_QUEUED("PKCS11_format_token", static_cast<int>(CKR_DEVICE_ERROR));
        // After the failed format this listing succeeds with nothing queued. The token's session
        // is left as a public read-write one, that is, logged out.
        EXPECT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(processLoginState(id_), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(PKCS11_login(slot_, 0, "24682468"), 0);
        EXPECT_EQ(PKCS11_logout(slot_), 0);
    }
    // Neither failed format wrote its label.
    EXPECT_EQ(soft().token(id_)["label"], "Formatted");
}

TEST_F(ExtTest, JournalLengthThenBytes) {
    Bytes journal = {1, 2, 3, 4, 5, 6, 7};
    soft().setJournal(id_, journal);
    unsigned long len = 0;
    // A null buffer asks only for the length; the second call fills a buffer of that size.
    ASSERT_EQ(PKCS11_get_journal(slot_, nullptr, &len), 0);
    ASSERT_EQ(len, journal.size());
    Bytes buf(len);
    ASSERT_EQ(PKCS11_get_journal(slot_, buf.data(), &len), 0);
    EXPECT_EQ(buf, journal);
}

TEST_F(ExtTest, KeypadPinChangeFollowsTheScript) {
    // Until the token reports a keypad, the call is refused as CKR_FUNCTION_NOT_SUPPORTED. With a
    // keypad, a cancel fails as CKR_FUNCTION_CANCELED, and a script of old then new PIN changes
    // the user PIN.
    EXPECT_EQ(PKCS11_change_pin2(slot_), -1);
    EXPECT_QUEUED("PKCS11_change_pin2", static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED));
    soft().setTokenField(id_, "keypad", "1");
    soft().queueKeypadCancel(id_);
    EXPECT_EQ(PKCS11_change_pin2(slot_), -1);
    EXPECT_QUEUED("PKCS11_change_pin2", static_cast<int>(CKR_FUNCTION_CANCELED));
    soft().queueKeypad(id_, kUserPin, "13571357");
    ASSERT_EQ(PKCS11_change_pin2(slot_), 0);
    EXPECT_EQ(PKCS11_login(slot_, 0, "13571357"), 0);
}

TEST_F(ExtTest, UnblockNeedsASessionAndFreesTheUserPin) {
    soft().enableCallLog();
    // Without a session the call fails with PKCS11_NO_SESSION before reaching the module, which
    // the empty call log proves.
    EXPECT_EQ(PKCS11_unblock_user_pin(slot_), -1);
    EXPECT_QUEUED("func(58)", PKCS11_NO_SESSION);
    EXPECT_TRUE(soft().callLog().empty());

    // With the user's retry count set to zero, unblocking under an SO login must clear
    // userPinLocked and let the user PIN log in again.
    soft().setTokenField(id_, "userleft", "0");
    ASSERT_EQ(PKCS11_login(slot_, 1, kSoPin), 0);
    ASSERT_EQ(PKCS11_unblock_user_pin(slot_), 0);
    ASSERT_NE(slot_->token, nullptr);
    EXPECT_EQ(slot_->token->userPinLocked, 0);
    ASSERT_EQ(PKCS11_logout(slot_), 0);
    EXPECT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
}

TEST_F(ExtTest, TokenInformationComesFromTheExtendedRecord) {
    soft().setToken(
        id_, {{"type", "4"}, {"microcode", "7"}, {"extflags", "0x481"}, {"hw", "3"}, {"userleft", "5"}});
    PKCS11_token_info_st info = {};
    ASSERT_EQ(PKCS11_get_token_info(slot_, &info), 0);
    EXPECT_EQ(info.type, 4u);
    EXPECT_EQ(info.microcode, 7u);
    EXPECT_EQ(info.flags, 0x481u);
    EXPECT_EQ(info.hw_major, 3u);
    EXPECT_EQ(info.user_pin_retries, 5u);
    // A null destination fails, and a failing EX_TokenInfo fails the call with the device's result
    // queued.
    EXPECT_EQ(PKCS11_get_token_info(slot_, nullptr), -1);
    soft().addFault("EX_TokenInfo", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_get_token_info(slot_, &info), -1);
    EXPECT_QUEUED("func(54)", static_cast<int>(CKR_DEVICE_ERROR));
}

// Each case installs one mechanism list and compares all six masks. A mechanism without CKF_HW
// raises only the plain mask, so every _hw mask here is a subset of its plain one. Without
// CKF_SIGN, an RSA entry sets 0x8 alone.
TEST_F(ExtTest, MechanismSurveyMasks) {
    constexpr CK_FLAGS HW = CKF_HW, SIGN = CKF_SIGN;
    struct Case {
        const char* name;
        std::vector<MechanismEntry> list;
        PKCS11_token_supported_mechanisms_st expected;
    };
    const Case cases[] = {
        {"rsa 512-1024 signing", {{CKM_RSA_PKCS, 512, 1024, SIGN}}, {0, 0, 0, 0, 0x708, 0}},
        {"rsa without signing", {{CKM_RSA_PKCS, 512, 1024, HW}}, {0, 0, 0, 0, 0x8, 0x8}},
        {"rsa from 1000 bits", {{CKM_RSA_PKCS, 1000, 2048, SIGN}}, {0, 0, 0, 0, 0x8, 0}},
        {"rsa 1024-2048 in hardware", {{CKM_RSA_PKCS, 1024, 2048, SIGN | HW}}, {0, 0, 0, 0, 0x7C08, 0x7C08}},
        // The walk over the sizes ends at the largest with a bit, whatever the maximum.
        {"rsa without a largest size", {{CKM_RSA_PKCS, 512, ~CK_ULONG{0}, SIGN}}, {0, 0, 0, 0, 0x7F08, 0}},
        {"gost and digests",
         {{CKM_GOSTR3410, 0, 0, HW},
          {CKM_KL_GOSTR3410_12_256, 0, 0, 0},
          {CKM_KL_GOSTR3410_512, 0, 0, HW},
          {CKM_GOSTR3411, 0, 0, HW},
          {CKM_KL_GOSTR3411_12_256, 0, 0, 0},
          {CKM_KL_GOSTR3411_12_512, 0, 0, 0},
          {CKM_SHA256, 0, 0, 0},
          {CKM_GOST28147, 0, 0, HW},
          {CKM_GOSTR3410_KEY_PAIR_GEN, 0, 0, HW}},
         {0x20, 0x20, 0x27, 0x1, 0x7, 0x5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        soft().setMechanisms(id_, c.list);
        soft().enableCallLog();
        // The log is cleared for each case, so the check below sees only this survey's calls.
        soft().clearCallLog();
        PKCS11_token_supported_mechanisms_st m = {};
        ASSERT_EQ(PKCS11_get_token_supported_mechanisms(slot_, &m), 0);
        EXPECT_EQ(m.ciphers, c.expected.ciphers);
        EXPECT_EQ(m.ciphers_hw, c.expected.ciphers_hw);
        EXPECT_EQ(m.hashes, c.expected.hashes);
        EXPECT_EQ(m.hashes_hw, c.expected.hashes_hw);
        EXPECT_EQ(m.key_algs, c.expected.key_algs);
        EXPECT_EQ(m.key_algs_hw, c.expected.key_algs_hw);
        // Mechanisms outside the table cost no information call.
        for (auto& call : calls("C_GetMechanismInfo")) EXPECT_NE(call.mechanism, CKM_GOSTR3410_KEY_PAIR_GEN);
    }
}

TEST_F(ExtTest, FailedSurveyKeepsTheBitsFoundBeforeIt) {
    soft().setMechanisms(
        id_, {{CKM_GOSTR3410, 0, 0, CKF_HW}, {CKM_GOSTR3411, 0, 0, CKF_HW}, {CKM_SHA_1, 0, 0, 0}});
    // Only the information call for CKM_GOSTR3411 fails.
    soft().addFault("C_GetMechanismInfo", CKR_DEVICE_ERROR, std::nullopt, CKM_GOSTR3411);
    PKCS11_token_supported_mechanisms_st m = {};
    EXPECT_EQ(PKCS11_get_token_supported_mechanisms(slot_, &m), -1);
    EXPECT_QUEUED("func(55)", static_cast<int>(CKR_DEVICE_ERROR));
    // The key algorithm bit gathered before the failing hash stays in the caller's structure,
    // hardware bit included, while no hash bit is set.
    EXPECT_EQ(m.key_algs, 0x1u);
    EXPECT_EQ(m.key_algs_hw, 0x1u);
    EXPECT_EQ(m.hashes, 0u);
}

}  // namespace
