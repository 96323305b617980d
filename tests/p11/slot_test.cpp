// Slots, tokens, sessions and login against the software token.

#include "p11_test_support.h"

#include <cstring>
#include <functional>

namespace {

using p11test::Bytes;
using p11test::kSoPin;
using p11test::kUserPin;
using p11test::P11Test;
using p11test::takeError;

using SlotTest = P11Test;

TEST_F(SlotTest, SlotRecordsMirrorReadersAndTokens) {
    auto readers = soft().readers();
    ASSERT_EQ(nslots_, readers.size());
    for (unsigned i = 0; i < nslots_; ++i) {
        const PKCS11_SLOT& s = slots_[i];
        EXPECT_EQ(PKCS11_get_slotid_from_slot(&slots_[i]), readers[i].slot);
        EXPECT_EQ(s.description, readers[i].name);
        EXPECT_EQ(s.removable != 0, readers[i].removable);
        EXPECT_EQ(s.token != nullptr, readers[i].present);
    }
    PKCS11_SLOT* slot = tokenSlot();
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->token->manufacturer, "Vorel Co.");
    EXPECT_STREQ(slot->token->model, "Kalvern Lum");
    auto fields = soft().token(PKCS11_get_slotid_from_slot(slot));
    EXPECT_EQ(slot->token->label, fields["label"]);
    EXPECT_EQ(slot->token->serialnr, fields["serial"]);
}

TEST_F(SlotTest, TokenFlagBytesFollowTokenInfoFlags) {
    struct Flag {
        unsigned char PKCS11_TOKEN::*field;
        CK_FLAGS bit;
    };
    const Flag flags[] = {
        {&PKCS11_TOKEN::initialized, CKF_TOKEN_INITIALIZED},
        {&PKCS11_TOKEN::loginRequired, CKF_LOGIN_REQUIRED},
        {&PKCS11_TOKEN::secureLogin, CKF_PROTECTED_AUTHENTICATION_PATH},
        {&PKCS11_TOKEN::userPinSet, CKF_USER_PIN_INITIALIZED},
        {&PKCS11_TOKEN::readOnly, CKF_WRITE_PROTECTED},
        {&PKCS11_TOKEN::hasRng, CKF_RNG},
        {&PKCS11_TOKEN::userPinCountLow, CKF_USER_PIN_COUNT_LOW},
        {&PKCS11_TOKEN::userPinFinalTry, CKF_USER_PIN_FINAL_TRY},
        {&PKCS11_TOKEN::userPinLocked, CKF_USER_PIN_LOCKED},
        {&PKCS11_TOKEN::userPinToBeChanged, CKF_USER_PIN_TO_BE_CHANGED},
        {&PKCS11_TOKEN::soPinCountLow, CKF_SO_PIN_COUNT_LOW},
        {&PKCS11_TOKEN::soPinFinalTry, CKF_SO_PIN_FINAL_TRY},
        {&PKCS11_TOKEN::soPinLocked, CKF_SO_PIN_LOCKED},
        {&PKCS11_TOKEN::soPinToBeChanged, CKF_SO_PIN_TO_BE_CHANGED},
    };
    CK_SLOT_ID id = PKCS11_get_slotid_from_slot(tokenSlot());
    for (const Flag& extra : flags) {
        soft().setTokenField(id, "flags", std::to_string(extra.bit));
        enumerate();
        PKCS11_TOKEN* token = slots_[id].token;
        ASSERT_NE(token, nullptr);
        CK_TOKEN_INFO info;
        ASSERT_EQ(funcs()->C_GetTokenInfo(id, &info), CKR_OK);
        EXPECT_EQ(token->*extra.field, 1) << std::hex << extra.bit;
        for (const Flag& f : flags)
            EXPECT_EQ(token->*f.field, (info.flags & f.bit) ? 1 : 0) << std::hex << f.bit;
    }
}

TEST_F(SlotTest, AbsentOrUnrecognisedTokenGivesNoTokenRecord) {
    CK_SLOT_ID id = PKCS11_get_slotid_from_slot(tokenSlot());
    soft().removeToken(id);
    enumerate();
    EXPECT_EQ(slots_[id].token, nullptr);
    soft().insertToken(id);
    soft().markUnrecognised(id);
    enumerate();
    EXPECT_EQ(slots_[id].token, nullptr);
    EXPECT_FALSE(takeError().present);
}

TEST_F(SlotTest, ListingFailuresAreQueuedAndLeaveNothingBehind) {
    struct Case {
        const char* function;
        const char* functionText;
    };
    const Case cases[] = {
        {"C_GetSlotList", "PKCS11_enum_slots"},
        {"C_GetSlotInfo", "PKCS11_enum_slots"},
        {"C_GetTokenInfo", "PKCS11_check_token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        soft().addFault(c.function, CKR_DEVICE_ERROR);
        PKCS11_SLOT* slots = nullptr;
        unsigned n = 0;
        EXPECT_EQ(PKCS11_enumerate_slots(ctx_, &slots, &n), -1);
        EXPECT_EQ(slots, nullptr);
        EXPECT_QUEUED(c.functionText, static_cast<int>(CKR_DEVICE_ERROR));
        soft().clearFaults();
    }
}

// A token that cannot be read again keeps the record it had (its texts still
// name it), marked to be read again: PKCS11_update_token reads it again, and
// a token gone by then leaves the slot without a record. The slot stays safe
// to use and to release throughout.
TEST_F(SlotTest, FailedTokenRereadKeepsTheRecordToReadAgain) {
    PKCS11_SLOT* slot = tokenSlot();
    const std::string serial = slot->token->serialnr;
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_keys(slot->token, &keys, &n), 0);
    soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR);
    const unsigned char seed[] = {1, 2, 3};
    EXPECT_EQ(PKCS11_seed_random(slot, seed, sizeof seed), -1);
    EXPECT_QUEUED("PKCS11_check_token", static_cast<int>(CKR_DEVICE_ERROR));
    ASSERT_NE(slot->token, nullptr);
    EXPECT_EQ(slot->token->serialnr, serial);
    EXPECT_EQ(PRIVTOKEN(slot->token)->nkeys, -1);
    EXPECT_EQ(PKCS11_update_token(slot), -1);
    EXPECT_QUEUED("PKCS11_check_token", static_cast<int>(CKR_DEVICE_ERROR));
    soft().clearFaults();

    EXPECT_EQ(PKCS11_update_token(slot), 0);
    EXPECT_FALSE(PRIVTOKEN(slot->token)->unread);
    EXPECT_EQ(slot->token->serialnr, serial);
    EXPECT_EQ(PKCS11_enumerate_keys(slot->token, &keys, &n), 0);

    soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(PKCS11_seed_random(slot, seed, sizeof seed), -1);
    takeError();
    soft().addFault("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(PKCS11_update_token(slot), 0);
    EXPECT_EQ(slot->token, nullptr);
    EXPECT_EQ(PKCS11_update_token(slot), 0);
    EXPECT_EQ(PKCS11_logout(slot), 0);
    EXPECT_EQ(PKCS11_check_session(slot), 0);
}

// A PIN the token took is changed, and a PIN it unblocked is unblocked,
// whatever the reading of the token record after it answers: the step answers
// 0 and queues nothing, and a reading that failed leaves the record as it was,
// to be read again by the next call that needs it.
TEST_F(SlotTest, APinTheTokenTookStandsWhenTheRereadFails) {
    const struct {
        const char* name;
        int so;
        const char* loginPin;
        std::function<int(PKCS11_SLOT*)> change;
        const char* field;  // the token field the step changes, and its value after it
        const char* after;
    } changes[] = {
        {"change_pin", 0, kUserPin,
         [](PKCS11_SLOT* slot) { return PKCS11_change_pin(slot, kUserPin, "24242424"); }, "userpin",
         "24242424"},
        {"init_pin", 1, kSoPin, [](PKCS11_SLOT* slot) { return PKCS11_init_pin(slot->token, "24242424"); },
         "userpin", "24242424"},
        {"unblock_user_pin", 1, kSoPin, [](PKCS11_SLOT* slot) { return PKCS11_unblock_user_pin(slot); },
         "userleft", "10"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        enumerate();
        PKCS11_SLOT* slot = tokenSlot();
        const std::string serial = slot->token->serialnr;
        const CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
        soft().setTokenField(id, "userpin", kUserPin);
        // The user PIN is blocked for the unblocking.
        if (std::string(c.field) == "userleft") soft().setTokenField(id, "userleft", "0");
        ASSERT_EQ(PKCS11_login(slot, c.so, c.loginPin), 0);
        soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, id, std::nullopt, 1);
        EXPECT_EQ(c.change(slot), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(soft().token(id)[c.field], c.after);
        ASSERT_NE(slot->token, nullptr);
        EXPECT_EQ(slot->token->serialnr, serial);
        EXPECT_EQ(PKCS11_logout(slot), 0);
        EXPECT_EQ(PKCS11_update_token(slot), 0);
        EXPECT_FALSE(PRIVTOKEN(slot->token)->unread);
    }
}

// Three readers, and no slot change left to look at from the set-up.
void threeReadersWithoutChanges(PKCS11_CTX* ctx, softtoken::testing::SoftToken& soft) {
    while (soft.readers().size() < 3) soft.addReader("Extra reader");
    PKCS11_SLOT* changed = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx, &changed, &n), 0);
    PKCS11_release_all_slots(ctx, changed, n);
}

TEST_F(SlotTest, ChangedSlotsAreDrainedAndListedOncePerSlot) {
    threeReadersWithoutChanges(ctx_, soft());
    PKCS11_SLOT* changed = nullptr;
    unsigned n = 99;

    soft().queueSlotEvent(2, 3);
    soft().queueSlotEvent(20);
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[0]), 2u);
    PKCS11_release_all_slots(ctx_, changed, n);

    changed = reinterpret_cast<PKCS11_SLOT*>(1);
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    EXPECT_EQ(changed, nullptr);
    EXPECT_EQ(n, 0u);

    soft().addFault("C_WaitForSlotEvent", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), -1);
    EXPECT_QUEUED("PKCS11_wait_for_slot_event", static_cast<int>(CKR_DEVICE_ERROR));
    soft().clearFaults();

    // A module that answers "an event" for ever (and writes no slot id) ends
    // the look all the same, with what it marked.
    soft().addFault("C_WaitForSlotEvent", CKR_OK);
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[0]), 0u);
    PKCS11_release_all_slots(ctx_, changed, n);
}

// A changed slot the module no longer knows (its reader was removed) is a
// change like a token pulled out: a record without a token, not a look that
// fails for ever.
TEST_F(SlotTest, AChangedSlotWhoseReaderWentHasNoToken) {
    threeReadersWithoutChanges(ctx_, soft());
    PKCS11_SLOT* changed = nullptr;
    unsigned n = 0;
    soft().queueSlotEvent(7);
    soft().queueSlotEvent(2);
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    EXPECT_FALSE(takeError().present);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[1]), 7u);
    EXPECT_EQ(changed[1].token, nullptr);
    EXPECT_STREQ(changed[1].description, "");
    PKCS11_release_all_slots(ctx_, changed, n);
}

// The module hands each slot event over once: a look that fails after it took
// some (a later wait, or the reading of a changed slot, failed) keeps them,
// and the next look reports them.
TEST_F(SlotTest, ChangesOfAFailedLookAreReportedByTheNext) {
    threeReadersWithoutChanges(ctx_, soft());
    PKCS11_SLOT* changed = nullptr;
    unsigned n = 99;

    // The second wait (the first took the event), and the reading of the slot.
    const std::pair<const char*, const char*> failures[] = {{"C_WaitForSlotEvent", "skip=1"},
                                                            {"C_GetSlotInfo", "skip=0"}};
    for (const auto& [failing, skip] : failures) {
        SCOPED_TRACE(failing);
        soft().queueSlotEvent(1);
        soft().control({"fault", "add", failing, "0x30", skip, "times=1"});
        EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), -1);
        EXPECT_TRUE(takeError().present);
        ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[0]), 1u);
        PKCS11_release_all_slots(ctx_, changed, n);
        ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
        EXPECT_EQ(n, 0u);
    }
}

TEST_F(SlotTest, ReleasingClosesSessionsOnlyWhileTheTokenIsPresent) {
    PKCS11_SLOT* slot = tokenSlot();
    CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
    soft().enableCallLog();
    for (bool present : {true, false}) {
        enumerate();
        ASSERT_EQ(PKCS11_open_session(&slots_[id]), 0);
        if (!present) soft().removeToken(id);
        soft().clearCallLog();
        PKCS11_release_slot(ctx_, &slots_[id]);
        EXPECT_EQ(calls("C_CloseAllSessions").size(), present ? 1u : 0u);
        EXPECT_EQ(slots_[id]._private, nullptr);
    }
}

TEST_F(SlotTest, LoginResultsReachTheQueue) {
    struct Case {
        const char* name;
        int so;
        const char* pin;
        int result;
        int reason;  // 0: none queued
    };
    const Case cases[] = {
        {"user", 0, kUserPin, 0, 0},
        {"so", 1, kSoPin, 0, 0},
        {"wrong user PIN", 0, "00000000", -1, static_cast<int>(CKR_PIN_INCORRECT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enumerate();
        PKCS11_SLOT* slot = tokenSlot();
        EXPECT_EQ(PKCS11_login(slot, c.so, c.pin), c.result);
        EXPECT_EQ(PRIVSLOT(slot)->loggedIn, c.result == 0 ? 1 : 0);
        if (c.reason != 0) {
            EXPECT_QUEUED("PKCS11_login", c.reason);
        } else {
            EXPECT_FALSE(takeError().present);
            EXPECT_EQ(PKCS11_logout(slot), 0);
        }
    }
}

// "Not logged in" from C_Logout is success; a failed logout of the user keeps
// the slot logged in.
TEST_F(SlotTest, NotLoggedInAnswerOfALogoutIsSuccess) {
    PKCS11_SLOT* slot = tokenSlot();
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    soft().addFault("C_Logout", CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(PKCS11_logout(slot), 0);
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 0);
    EXPECT_FALSE(takeError().present);

    soft().clearFaults();
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    soft().addFault("C_Logout", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_logout(slot), -1);
    EXPECT_QUEUED("PKCS11_logout", static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 1);
}

// A login the token already holds while the slot holds none is this process's
// own, left by a call whose answer was lost or living in a session the slot
// lost track of: it never passes for a checked PIN. It is ended and the login
// made again, so a wrong PIN is refused with a retry spent and the right one
// logs in.
TEST_F(SlotTest, ALoginTheTokenAlreadyHoldsIsNoCheckedPin) {
    PKCS11_SLOT* slot = tokenSlot();
    const CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
    // A login whose answer the token loses, with the end of it failing too
    // when asked.
    const auto loginLost = [&](int so, bool endFails) {
        soft().addActingFault("C_Login", CKR_DEVICE_ERROR);
        if (endFails) {
            soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
            soft().addFault("C_CloseAllSessions", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        }
        EXPECT_EQ(PKCS11_login(slot, so, so ? kSoPin : kUserPin), -1);
        EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_DEVICE_ERROR));
        EXPECT_EQ(PRIVSLOT(slot)->unsettled, endFails ? 1 : 0);
        const CK_STATE held = so ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
        EXPECT_EQ(processLoginState(id), endFails ? held : CKS_RW_PUBLIC_SESSION);
    };
    struct Case {
        const char* name;
        std::function<void()> leave;  // leaves a login the slot does not track
        int so;                       // who logs in with a wrong PIN
    };
    const Case cases[] = {
        {"the user's, on a leftover session", [&] { leaveSession(id, CKU_USER, kUserPin); }, 0},
        {"the officer's, on a leftover session", [&] { leaveSession(id, CKU_SO, kSoPin); }, 1},
        {"the officer's, wrong user PIN", [&] { leaveSession(id, CKU_SO, kSoPin); }, 0},
        {"the user's, wrong officer PIN", [&] { leaveSession(id, CKU_USER, kUserPin); }, 1},
        // The token answers "already logged in" once, holding no login.
        {"an answer alone",
         [&] { soft().addFault("C_Login", CKR_USER_ALREADY_LOGGED_IN, std::nullopt, std::nullopt, 1); }, 0},
        // Its end fails at the logout: the sessions are closed instead.
        {"the user's, its logout failing",
         [&] {
             leaveSession(id, CKU_USER, kUserPin);
             soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
         },
         0},
        // A login the token made and whose answer it lost ends with the failure.
        {"the user's, made with its answer lost", [&] { loginLost(0, false); }, 0},
        {"the officer's, made with its answer lost", [&] { loginLost(1, false); }, 1},
        // Where the token fails that end, the next call ends it first.
        {"the user's, made with its answer lost, its end failing", [&] { loginLost(0, true); }, 0},
        {"the officer's, made with its answer lost, its end failing", [&] { loginLost(1, true); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        EXPECT_EQ(PKCS11_login(slot, c.so, "00000000"), -1);
        EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_PIN_INCORRECT));
        EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 0);
        EXPECT_EQ(processLoginState(id), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(soft().token(id)[c.so ? "soleft" : "userleft"], "9");
        soft().clearFaults();

        // The right PIN logs in past the same leftover, with no retry spent.
        c.leave();
        ASSERT_EQ(PKCS11_login(slot, c.so, c.so ? kSoPin : kUserPin), 0);
        soft().clearFaults();
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(processLoginState(id), c.so ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(soft().token(id)[c.so ? "soleft" : "userleft"], "10");
        ASSERT_EQ(PKCS11_logout(slot), 0);
    }
}

// A slot record stands for the token it was listed with. Whether its first
// session is opened, its session replaced or the token's information read
// again, another token put in its reader gets nothing: no session (so no PIN
// reaches it), and neither its texts nor its flags go into the record. The
// same token out and back works on; an empty reader answers as the module
// tells it. Once the listed token is back, the record works again.
TEST_F(SlotTest, OnlyTheListedTokenGetsASessionOrItsRecord) {
    constexpr const char* kOtherPin = "13572468";
    const CK_SLOT_ID id = PKCS11_get_slotid_from_slot(tokenSlot());
    soft().control({"snapshot", "save", "listed"});
    const auto putBack = [&] { soft().control({"snapshot", "restore", "listed"}); };
    const auto login = [](PKCS11_SLOT* slot, const char* pin) { return PKCS11_login(slot, 0, pin); };
    struct Where {
        const char* name;
        std::function<void(PKCS11_SLOT*)> before;  // before the token changes
        std::function<int(PKCS11_SLOT*, const char*)> step;
        const char* function;  // where another token is told
        bool logsIn;
    };
    const Where wheres[] = {
        {"first session", [](PKCS11_SLOT*) {}, login, "PKCS11_open_session", true},
        {"replaced session", [](PKCS11_SLOT* slot) { ASSERT_EQ(PKCS11_open_session(slot), 0); }, login,
         "PKCS11_open_session", true},
        {"token read again", [](PKCS11_SLOT* slot) { PRIVTOKEN(slot->token)->unread = 1; },
         [](PKCS11_SLOT* slot, const char*) { return PKCS11_update_token(slot); }, "PKCS11_check_token",
         false},
    };
    enum class Change { Same, Other, None };
    const struct {
        const char* name;
        Change change;
        std::function<void()> make;
        const char* pin;  // the PIN the token in the reader takes
    } changes[] = {
        {"the same token, out and back", Change::Same, putBack, kUserPin},
        {"another token", Change::Other,
         [&] {
             soft().removeToken(id);
             soft().insertToken(id, {{"userpin", kOtherPin}});
         },
         kOtherPin},
        {"no token", Change::None, [&] { soft().removeToken(id); }, kUserPin},
    };
    for (const Where& where : wheres) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(where.name) + ", " + change.name);
            putBack();
            enumerate();
            PKCS11_SLOT* slot = &slots_[id];
            const std::string serial = slot->token->serialnr;
            const std::string label = slot->token->label;
            where.before(slot);
            change.make();
            soft().clearCallLog();
            soft().enableCallLog();
            const int result = where.step(slot, change.pin);
            soft().enableCallLog(false);
            switch (change.change) {
                case Change::Same:
                    EXPECT_EQ(result, 0);
                    EXPECT_FALSE(takeError().present);
                    if (where.logsIn) {
                        EXPECT_EQ(processLoginState(id), CKS_RW_USER_FUNCTIONS);
                    }
                    break;
                case Change::Other:
                    EXPECT_EQ(result, -1);
                    EXPECT_QUEUED(where.function, PKCS11_TOKEN_CHANGED);
                    // No login reached a session of the other token.
                    for (const auto& call : calls("C_Login")) EXPECT_EQ(call.rv, CKR_SESSION_HANDLE_INVALID);
                    EXPECT_EQ(processLoginState(id), CKS_RW_PUBLIC_SESSION);
                    EXPECT_EQ(soft().token(id)["userleft"], "10");
                    ASSERT_NE(slot->token, nullptr);
                    EXPECT_EQ(slot->token->serialnr, serial);
                    EXPECT_EQ(slot->token->label, label);
                    break;
                case Change::None:
                    if (where.logsIn) {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(takeError().reason, static_cast<int>(CKR_TOKEN_NOT_PRESENT));
                    } else {
                        // A token gone at a reading leaves the slot without a record.
                        EXPECT_EQ(result, 0);
                        EXPECT_EQ(slot->token, nullptr);
                    }
                    break;
            }
            EXPECT_EQ(PRIVSLOT(slot)->loggedIn, result == 0 && where.logsIn ? 1 : 0);
            if (slot->token == nullptr) continue;

            // The listed token back, the record works again.
            putBack();
            if (where.logsIn) {
                ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
                EXPECT_EQ(processLoginState(id), CKS_RW_USER_FUNCTIONS);
            } else {
                ASSERT_EQ(PKCS11_update_token(slot), 0);
                EXPECT_FALSE(PRIVTOKEN(slot->token)->unread);
            }
            EXPECT_EQ(slot->token->serialnr, serial);
            EXPECT_FALSE(takeError().present);
        }
    }
}

// The calls that name the slot rather than a session take another token in
// the reader for no token of the record's: no PIN step reaches it (formatting
// with the officer's PIN, a PIN change on its keypad), and its information is
// not told as the listed token's.
TEST_F(SlotTest, CallsOnTheSlotRefuseAnotherToken) {
    PKCS11_SLOT* slot = tokenSlot();
    const CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
    soft().removeToken(id);
    soft().insertToken(id, {{"model", "Kalvern Dravel 2"}, {"label", "other"}});
    soft().queueKeypad(id, kUserPin, "24682468");
    const std::map<std::string, std::string> other = soft().token(id);
    const char label[] = "formatted";
    const struct {
        const char* name;
        std::function<int()> call;
        const char* function;
    } calls[] = {
        {"token information",
         [&] {
             PKCS11_token_info_st info = {};
             return PKCS11_get_token_info(slot, &info);
         },
         "func(54)"},
        {"keypad PIN change", [&] { return PKCS11_change_pin2(slot); }, "PKCS11_change_pin2"},
        {"formatting",
         [&] {
             return PKCS11_format_token(slot, kSoPin, std::strlen(kSoPin), kUserPin, std::strlen(kUserPin),
                                        label, std::strlen(label));
         },
         "PKCS11_format_token"},
        {"token initialisation", [&] { return PKCS11_init_token(slot->token, kSoPin, label); },
         "PKCS11_init_token"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
        EXPECT_QUEUED(c.function, PKCS11_TOKEN_CHANGED);
        EXPECT_EQ(soft().token(id), other);
    }
}

TEST_F(SlotTest, LockedPinIsReportedAndWrongPinLeavesTheSlotLoggedOut) {
    PKCS11_SLOT* slot = tokenSlot();
    CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    soft().enableCallLog();
    EXPECT_EQ(PKCS11_login(slot, 0, "11111111"), -1);
    // Logged out first, then the rejected login.
    auto log = soft().callLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].function, "C_Logout");
    EXPECT_EQ(log[1].function, "C_Login");
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 0);
    takeError();

    soft().setTokenField(id, "userleft", "0");
    EXPECT_EQ(PKCS11_login(slot, 0, kUserPin), -1);
    EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_PIN_LOCKED));
}

TEST_F(SlotTest, CheckSessionNoticesALostLogin) {
    PKCS11_SLOT* slot = tokenSlot();
    soft().enableCallLog();
    EXPECT_EQ(PKCS11_check_session(slot), 0);
    EXPECT_TRUE(soft().callLog().empty());

    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    EXPECT_EQ(PKCS11_check_session(slot), 0);
    soft().dropLogins(PKCS11_get_slotid_from_slot(slot));
    EXPECT_EQ(PKCS11_check_session(slot), -1);
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 0);

    // A logout the token fails after the loss leaves no login flag behind, so
    // a later listing does not take the public session for a login lost again.
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    soft().dropLogins(PKCS11_get_slotid_from_slot(slot));
    soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(PKCS11_check_session(slot), -1);
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 0);
    takeError();
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    EXPECT_EQ(PKCS11_enumerate_certs(slot->token, &certs, &n), 0);
    EXPECT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
}

TEST_F(SlotTest, ReopeningASessionClosesTheOldOneAndKeepsTheLoginFlag) {
    PKCS11_SLOT* slot = tokenSlot();
    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    CK_SESSION_HANDLE old = PRIVSLOT(slot)->session;
    ASSERT_EQ(PKCS11_open_session(slot), 0);
    EXPECT_NE(PRIVSLOT(slot)->session, old);
    CK_SESSION_INFO info;
    EXPECT_EQ(funcs()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PRIVSLOT(slot)->loggedIn, 1);

    soft().addFault("C_OpenSession", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_open_session(slot), -1);
    EXPECT_QUEUED("PKCS11_open_session", static_cast<int>(CKR_DEVICE_ERROR));
}

TEST_F(SlotTest, PinOperationsNeedASessionAndRereadTheToken) {
    PKCS11_SLOT* slot = tokenSlot();
    EXPECT_EQ(PKCS11_change_pin(slot, kUserPin, "11112222"), -1);
    EXPECT_QUEUED("PKCS11_change_pin", PKCS11_NO_SESSION);
    EXPECT_EQ(PKCS11_init_pin(slot->token, "11112222"), -1);
    EXPECT_QUEUED("PKCS11_init_pin", PKCS11_NO_SESSION);

    ASSERT_EQ(PKCS11_login(slot, 0, kUserPin), 0);
    ASSERT_EQ(PKCS11_change_pin(slot, kUserPin, "11112222"), 0);
    ASSERT_NE(slot->token, nullptr);
    EXPECT_EQ(PKCS11_login(slot, 0, kUserPin), -1);
    EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_EQ(PKCS11_login(slot, 0, "11112222"), 0);

    ASSERT_EQ(PKCS11_logout(slot), 0);
    ASSERT_EQ(PKCS11_login(slot, 1, kSoPin), 0);
    ASSERT_EQ(PKCS11_init_pin(slot->token, "55556666"), 0);
    ASSERT_EQ(PKCS11_logout(slot), 0);
    EXPECT_EQ(PKCS11_login(slot, 0, "55556666"), 0);
}

TEST_F(SlotTest, InitTokenSetsABlankPaddedLabel) {
    PKCS11_SLOT* slot = tokenSlot();
    CK_SLOT_ID id = PKCS11_get_slotid_from_slot(slot);
    ASSERT_EQ(PKCS11_init_token(slot->token, kSoPin, "short"), 0);
    EXPECT_EQ(soft().token(id)["label"], "short");
    ASSERT_EQ(PKCS11_init_token(slot->token, kSoPin, nullptr), 0);
    EXPECT_EQ(soft().token(id)["label"], "PKCS#11 Token");
    EXPECT_EQ(PKCS11_init_token(slot->token, "00000000", "x"), -1);
    EXPECT_QUEUED("PKCS11_init_token", static_cast<int>(CKR_PIN_INCORRECT));
}

TEST_F(SlotTest, RandomBytesComeFromTheTokenOnAnImplicitSession) {
    PKCS11_SLOT* slot = tokenSlot();
    soft().setRandom({0xA5, 0x5A});
    unsigned char buf[6] = {};
    ASSERT_EQ(PKCS11_generate_random(slot, buf, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A}));
    EXPECT_EQ(PRIVSLOT(slot)->haveSession, 1);

    // A failing implicit session comes first on the queue, then reason 1029.
    enumerate();
    soft().addFault("C_OpenSession", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_generate_random(tokenSlot(), buf, sizeof buf), -1);
    EXPECT_QUEUED("PKCS11_open_session", static_cast<int>(CKR_DEVICE_ERROR));
}

TEST_F(SlotTest, SeedingOpensASessionAndRereadsTheToken) {
    PKCS11_SLOT* slot = tokenSlot();
    const unsigned char seed[] = {1, 2, 3};
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_keys(slot->token, &keys, &n), 0);
    ASSERT_EQ(PKCS11_seed_random(slot, seed, sizeof seed), 0);
    EXPECT_EQ(PRIVSLOT(slot)->haveSession, 1);
    ASSERT_NE(slot->token, nullptr);
    EXPECT_EQ(PRIVTOKEN(slot->token)->nkeys, -1);  // the token was read again

    soft().addFault("C_SeedRandom", CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(PKCS11_seed_random(slot, seed, sizeof seed), -1);
    EXPECT_QUEUED("func(20)", static_cast<int>(CKR_RANDOM_SEED_NOT_SUPPORTED));
    soft().addFault("C_GenerateRandom", CKR_DEVICE_ERROR);
    unsigned char buf[4];
    EXPECT_EQ(PKCS11_generate_random(slot, buf, sizeof buf), -1);
    EXPECT_QUEUED("func(21)", static_cast<int>(CKR_DEVICE_ERROR));
}

// The engine is handed the slot's session, opened first when the slot has none
// (a token nobody logged in to); one that cannot be opened gives no data.
TEST_F(SlotTest, SessionDataForTheEngineNamesTheSlotSession) {
    PKCS11_SLOT* slot = tokenSlot();
    ASSERT_FALSE(PRIVSLOT(slot)->haveSession);
    soft().addFault("C_OpenSession", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(PKCS11_get_kl_ge_session_data(slot), nullptr);
    EXPECT_QUEUED("PKCS11_open_session", static_cast<int>(CKR_DEVICE_ERROR));
    for (int time = 0; time < 2; ++time) {
        kl_ge_session_data* data = PKCS11_get_kl_ge_session_data(slot);
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(PRIVSLOT(slot)->haveSession);
        EXPECT_EQ(data->funcs, funcs());
        EXPECT_EQ(data->session, PRIVSLOT(slot)->session);
        OPENSSL_free(data);
    }
}

}  // namespace
