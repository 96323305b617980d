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
        EXPECT_EQ(login(s, st.pin, st.user), st.rv) << st.pin;
        EXPECT_EQ(soft().token(0)["userleft"], st.userLeftAfter);
    }
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(f->C_Logout(s), CKR_USER_NOT_LOGGED_IN);

    // Three wrong PINs lock the PIN; the right one no longer helps.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(s, "1111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, "12345678"), CKR_PIN_LOCKED);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_LOCKED);
    // The SO PIN has its own counter.
    EXPECT_EQ(login(s, "87654321", CKU_SO), CKR_OK);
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
    ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(soft().token(0)["userleft"], "9");
}

// Several processes using retries at once lose no update of the shared counter.
TEST_F(LoginTest, ConcurrentProcessesLoseNoUpdates) {
    soft().setToken(0, {{"userlimit", "100"}, {"userleft", "100"}});
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) children.push_back(wrongPinProcess(f, 5));
    for (pid_t child : children) EXPECT_TRUE(exitedWell(child));
    EXPECT_EQ(soft().token(0)["userleft"], "80");
}

TEST_F(LoginTest, PinChangesAndLengthLimits) {
    CK_SESSION_HANDLE s = open();
    auto pin = [](const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); };
    // InitPIN needs the security officer.
    EXPECT_EQ(f->C_InitPIN(s, pin("99999999"), 8), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, "87654321", CKU_SO), CKR_OK);
    EXPECT_EQ(f->C_InitPIN(s, pin("12"), 2), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f->C_InitPIN(s, pin("99999999"), 8), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, "12345678"), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, "99999999"), CKR_OK);
    // SetPIN: a wrong old PIN uses a retry, a short new one is refused.
    EXPECT_EQ(f->C_SetPIN(s, pin("11111111"), 8, pin("22222222"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(f->C_SetPIN(s, pin("99999999"), 8, pin("1"), 1), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f->C_SetPIN(s, pin("99999999"), 8, pin("22222222"), 8), CKR_OK);
    EXPECT_EQ(soft().token(0)["userpin"], "22222222");
}

TEST_F(LoginTest, SessionHandlesAreNeverReused) {
    std::set<CK_SESSION_HANDLE> seen;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            CK_SESSION_HANDLE h = open();
            EXPECT_NE(h, 0u);
            EXPECT_NE(h, ~0UL);
            EXPECT_TRUE(seen.insert(h).second) << "handle reused";
            EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
            EXPECT_EQ(f->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
        }
        // Also across finalisation, unloading and loading again.
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        mod.reload();
        f = mod.f;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
}

TEST_F(LoginTest, LoginEndsWithLastSessionAndDroppedLogins) {
    CK_SESSION_HANDLE a = open(), b = open();
    ASSERT_EQ(login(a, "12345678"), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(b, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);  // login belongs to the token, not the session
    soft().dropLogins(0);
    ASSERT_EQ(f->C_GetSessionInfo(b, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(login(a, "12345678"), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(b), CKR_OK);
    CK_SESSION_HANDLE c = open();
    ASSERT_EQ(f->C_GetSessionInfo(c, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(LoginTest, CloseAllSessionsEndsOneSlotsSessionsAndLogin) {
    soft().addReader("Second reader");
    soft().insertToken(1);
    CK_SESSION_HANDLE a = open(0), b = open(0), other = open(1);
    ASSERT_EQ(login(a, "12345678"), CKR_OK);
    ASSERT_EQ(login(other, "12345678"), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(b, t, 1, &h), CKR_OK);
    EXPECT_EQ(soft().liveSessionObjects(), 1u);
    ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
    CK_SESSION_INFO info;
    for (CK_SESSION_HANDLE gone : {a, b})
        EXPECT_EQ(f->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(soft().liveSessionObjects(), 0u);
    ASSERT_EQ(f->C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);  // the other slot keeps its session and login
    ASSERT_EQ(f->C_GetSessionInfo(open(0), &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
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
            EXPECT_EQ(login(h, pin, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
        }
    EXPECT_EQ(soft().token(0)["soleft"], "10");
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);

    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(login(rw, "87654321", CKU_SO), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    CK_SESSION_HANDLE second = open();  // read-write ones still open
    ASSERT_EQ(f->C_GetSessionInfo(second, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
    ASSERT_EQ(f->C_Logout(rw), CKR_OK);
    ro = open(0, CKF_SERIAL_SESSION);
    ASSERT_EQ(f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);

    // A read-only session of a token since taken out no longer counts.
    soft().removeToken(0);
    soft().insertToken(0);
    EXPECT_EQ(login(open(), "87654321", CKU_SO), CKR_OK);
}

TEST_F(LoginTest, InitTokenChecksSoPinAndSessions) {
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Fresh", 5);
    auto pin = [](const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); };
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(f->C_InitToken(0, pin("87654321"), 8, label), CKR_SESSION_EXISTS);
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(f->C_InitToken(0, pin("00000000"), 8, label), CKR_PIN_INCORRECT);
    soft().addObject(0, {softtoken::testing::ulongAttr(CKA_CLASS, CKO_DATA)});
    ASSERT_EQ(f->C_InitToken(0, pin("87654321"), 8, label), CKR_OK);
    EXPECT_EQ(soft().token(0)["label"], "Fresh");
    EXPECT_TRUE(soft().objects(0).empty());
    s = open();
    EXPECT_EQ(login(s, "12345678"), CKR_USER_PIN_NOT_INITIALIZED);
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    // A label given as a short NUL-terminated text is read up to its end.
    CK_UTF8CHAR shortLabel[] = "Short";
    ASSERT_EQ(f->C_InitToken(0, pin("87654321"), 8, shortLabel), CKR_OK);
    EXPECT_EQ(soft().token(0)["label"], "Short");
}

}  // namespace
