// Login, PIN retry counters and locking, PIN changes, sessions and their handles.
#include "token_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

using namespace sttest;

namespace {

class LoginTest : public TokenTest {};

struct LoginStep {
    CK_USER_TYPE user;
    const char* pin;
    CK_RV rv;
    const char* userLeftAfter;
};

// One token with 3 user retries walked through a login story.
TEST_F(LoginTest, RetryCountersAndLoginStates) {
    soft().setToken(0, {{"userlimit", "3"}, {"userleft", "3"}});
    CK_SESSION_HANDLE s = open();
    const LoginStep steps[] = {
        {CKU_USER, "00000000", CKR_PIN_INCORRECT, "2"},
        {CKU_USER, "12345678", CKR_OK, "3"},  // success resets the counter
        {CKU_USER, "12345678", CKR_USER_ALREADY_LOGGED_IN, "3"},
        {CKU_SO, "87654321", CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "3"},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(st.rv, login(s, st.pin, st.user)) << st.pin;
        EXPECT_EQ(st.userLeftAfter, soft().token(0)["userleft"]);
    }
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
    EXPECT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_Logout(s));

    // Three wrong PINs lock the PIN; the right one no longer helps.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "1111"));
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, "12345678"));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0, &ti));
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_LOCKED);
    // The SO PIN has its own counter.
    EXPECT_EQ(CKR_OK, login(s, "87654321", CKU_SO));
}

// A process of its own (its own module initialisation and session) that tries
// a wrong user PIN `tries` times; it exits with 0 when each try was refused as
// an incorrect PIN.
pid_t wrongPinProcess(CK_FUNCTION_LIST_PTR f, int tries) {
    pid_t child = fork();
    if (child != 0) return child;
    f->C_Finalize(nullptr);
    f->C_Initialize(nullptr);
    CK_SESSION_HANDLE s = 0;
    f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    int wrong = 0;
    for (int n = 0; n < tries; ++n)
        wrong += f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("bad-pin")),
                            7) == CKR_PIN_INCORRECT;
    _exit(wrong == tries ? 0 : 1);
}

bool exitedWell(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LoginTest, CountersAreSharedWithOtherProcesses) {
    ASSERT_TRUE(exitedWell(wrongPinProcess(f, 1)));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0, &ti));
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ("9", soft().token(0)["userleft"]);
}

// Several processes using retries at once lose no update of the shared counter.
TEST_F(LoginTest, ConcurrentProcessesLoseNoUpdates) {
    soft().setToken(0, {{"userlimit", "100"}, {"userleft", "100"}});
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) children.push_back(wrongPinProcess(f, 5));
    for (pid_t child : children) EXPECT_TRUE(exitedWell(child));
    EXPECT_EQ("80", soft().token(0)["userleft"]);
}

TEST_F(LoginTest, PinChangesAndLengthLimits) {
    CK_SESSION_HANDLE s = open();
    auto pin = [](const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); };
    // InitPIN needs the security officer.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_InitPIN(s, pin("99999999"), 8));
    ASSERT_EQ(CKR_OK, login(s, "87654321", CKU_SO));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f->C_InitPIN(s, pin("12"), 2));
    EXPECT_EQ(CKR_OK, f->C_InitPIN(s, pin("99999999"), 8));
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "12345678"));
    ASSERT_EQ(CKR_OK, login(s, "99999999"));
    // SetPIN: a wrong old PIN uses a retry, a short new one is refused.
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_SetPIN(s, pin("11111111"), 8, pin("22222222"), 8));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f->C_SetPIN(s, pin("99999999"), 8, pin("1"), 1));
    EXPECT_EQ(CKR_OK, f->C_SetPIN(s, pin("99999999"), 8, pin("22222222"), 8));
    EXPECT_EQ("22222222", soft().token(0)["userpin"]);
}

TEST_F(LoginTest, SessionHandlesAreNeverReused) {
    std::set<CK_SESSION_HANDLE> seen;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            CK_SESSION_HANDLE h = open();
            EXPECT_NE(0u, h);
            EXPECT_NE(~0UL, h);
            EXPECT_TRUE(seen.insert(h).second) << "handle reused";
            EXPECT_EQ(CKR_OK, f->C_CloseSession(h));
            EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(h));
        }
        // Also across finalisation, unloading and loading again.
        ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
        mod.reload();
        f = mod.f;
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    }
}

TEST_F(LoginTest, LoginEndsWithLastSessionAndDroppedLogins) {
    CK_SESSION_HANDLE a = open(), b = open();
    ASSERT_EQ(CKR_OK, login(a, "12345678"));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(b, &info));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);  // login belongs to the token, not the session
    soft().dropLogins(0);
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(b, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    ASSERT_EQ(CKR_OK, login(a, "12345678"));
    ASSERT_EQ(CKR_OK, f->C_CloseSession(a));
    ASSERT_EQ(CKR_OK, f->C_CloseSession(b));
    CK_SESSION_HANDLE c = open();
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(c, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
}

TEST_F(LoginTest, CloseAllSessionsEndsOneSlotsSessionsAndLogin) {
    soft().addReader("Second reader");
    soft().insertToken(1);
    CK_SESSION_HANDLE a = open(0), b = open(0), other = open(1);
    ASSERT_EQ(CKR_OK, login(a, "12345678"));
    ASSERT_EQ(CKR_OK, login(other, "12345678"));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(b, t, 1, &h));
    EXPECT_EQ(1u, soft().liveSessionObjects());
    ASSERT_EQ(CKR_OK, f->C_CloseAllSessions(0));
    CK_SESSION_INFO info;
    for (CK_SESSION_HANDLE gone : {a, b})
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(gone, &info));
    EXPECT_EQ(0u, soft().liveSessionObjects());
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(other, &info));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);  // the other slot keeps its session and login
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(open(0), &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_CloseAllSessions(2));
}

// The security officer works in read-write sessions only: his login is refused
// while the application has a read-only session (without using a retry), and
// no read-only session opens while he is logged in.
TEST_F(LoginTest, SecurityOfficerAndReadOnlySessions) {
    CK_SESSION_HANDLE rw = open();
    CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
    for (CK_SESSION_HANDLE h : {rw, ro})
        for (const char* pin : {"87654321", "00000000"}) {
            SCOPED_TRACE(pin);
            EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, login(h, pin, CKU_SO));
        }
    EXPECT_EQ("10", soft().token(0)["soleft"]);
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(ro, &info));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, info.state);

    ASSERT_EQ(CKR_OK, f->C_CloseSession(ro));
    ASSERT_EQ(CKR_OK, login(rw, "87654321", CKU_SO));
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
              f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_SESSION_HANDLE second = open();  // read-write ones still open
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(second, &info));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, info.state);
    ASSERT_EQ(CKR_OK, f->C_Logout(rw));
    ro = open(0, CKF_SERIAL_SESSION);
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(ro, &info));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, info.state);

    // A read-only session of a token since taken out no longer counts.
    soft().removeToken(0);
    soft().insertToken(0);
    EXPECT_EQ(CKR_OK, login(open(), "87654321", CKU_SO));
}

TEST_F(LoginTest, InitTokenChecksSoPinAndSessions) {
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Fresh", 5);
    auto pin = [](const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); };
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(CKR_SESSION_EXISTS, f->C_InitToken(0, pin("87654321"), 8, label));
    ASSERT_EQ(CKR_OK, f->C_CloseSession(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_InitToken(0, pin("00000000"), 8, label));
    soft().addObject(0, {softtoken::testing::ulongAttr(CKA_CLASS, CKO_DATA)});
    ASSERT_EQ(CKR_OK, f->C_InitToken(0, pin("87654321"), 8, label));
    EXPECT_EQ("Fresh", soft().token(0)["label"]);
    EXPECT_TRUE(soft().objects(0).empty());
    s = open();
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(s, "12345678"));
    ASSERT_EQ(CKR_OK, f->C_CloseSession(s));
    // A label given as a short NUL-terminated text is read up to its end.
    CK_UTF8CHAR shortLabel[] = "Short";
    ASSERT_EQ(CKR_OK, f->C_InitToken(0, pin("87654321"), 8, shortLabel));
    EXPECT_EQ("Short", soft().token(0)["label"]);
}

}  // namespace
