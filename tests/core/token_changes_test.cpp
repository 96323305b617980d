// The token in a device's reader changing under the device while the page
// does not list the devices again: another token put in its place gets
// nothing meant for the listed one (no session, so no PIN, typed, remembered
// or cached, and no officer's step), and the device goes on standing for the
// listed token until the next listing; the same token taken out and put back
// costs the page one call at most; the listed token put back after another
// works again.
#include <gmock/gmock.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Hex.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr const char* kOtherPin = "13572468";
constexpr const char* kOtherLabel = "Another token";

class TokenChangesTest : public CoreTest {
protected:
    // Takes the device's token out and puts another one in its reader: a new
    // serial number, label and user PIN. Its officer's PIN is the listed
    // token's, so that an officer's step reaching it would succeed.
    void putAnotherToken() {
        soft().removeToken(slot);
        soft().insertToken(slot, {{"userpin", kOtherPin}, {"label", kOtherLabel}});
    }
    void saveToken(const std::string& name) { soft().control({"snapshot", "save", name}); }
    // The token as saved, back in its reader (every session of the process on it ended).
    void restoreToken(const std::string& name) { soft().control({"snapshot", "restore", name}); }
    bool loggedInFor(TesmondCore& core) { return core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot); }
    std::string digest(TesmondCore& core) {
        return core.digest(slot, B::HASH_TYPE_GOST3411_12_256, "data", {});
    }
};

// What the device had done on the listed token before the other token came.
enum class Before {
    NothingOpened,      // a fresh listing, no session yet
    LoggedOutSession,   // a logged-out listing opened a session
    CachedLoginFailed,  // the token's PIN cached, its login at the listing failed: logged out, cached
    LoggedIn,           // the page logged in with the PIN typed, and wishes to stay so
    RecordUnread,       // a PIN change whose reading of the token after it failed: the record is read again
};

// The first call after the change.
enum class FirstCall { LoginWithItsPin, CertificateListing, Unblock, InitPin };

struct AnotherTokenCase {
    Before before;
    FirstCall first;
    std::string name;
};

void PrintTo(const AnotherTokenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<AnotherTokenCase> anotherTokenCases() {
    const struct {
        Before before;
        const char* name;
    } befores[] = {{Before::NothingOpened, "NothingOpened"},
                   {Before::LoggedOutSession, "LoggedOutSession"},
                   {Before::CachedLoginFailed, "CachedLoginFailed"},
                   {Before::LoggedIn, "LoggedIn"},
                   {Before::RecordUnread, "RecordUnread"}};
    const struct {
        FirstCall first;
        const char* name;
    } firsts[] = {{FirstCall::LoginWithItsPin, "LoginWithItsPin"},
                  {FirstCall::CertificateListing, "CertificateListing"},
                  {FirstCall::Unblock, "Unblock"},
                  {FirstCall::InitPin, "InitPin"}};
    std::vector<AnotherTokenCase> cases;
    for (const auto& before : befores) {
        for (const auto& first : firsts) {
            // A listing the record has already read is answered from the
            // record without a token call, so it is no first call there.
            const bool listed =
                before.before == Before::LoggedOutSession || before.before == Before::LoggedIn;
            if (listed && first.first == FirstCall::CertificateListing) continue;
            cases.push_back({before.before, first.first, std::string(before.name) + "_" + first.name});
        }
    }
    return cases;
}

class AnotherTokenTest : public TokenChangesTest, public ::testing::WithParamInterface<AnotherTokenCase> {
protected:
    void prepare(Before before) {
        switch (before) {
            case Before::NothingOpened:
                first().enumerateDevices();
                break;
            case Before::LoggedOutSession:
                first().enumerateCertificates(slot, 1);
                break;
            case Before::CachedLoginFailed: {
                login(first());
                first().savePin(slot);
                soft().addFault("C_Login", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
                const auto calls = tokenCalls([&] { first().enumerateDevices(); });
                soft().clearFaults();
                ASSERT_TRUE(called(calls, "C_Login"));
                break;
            }
            case Before::LoggedIn:
                login(first());
                first().enumerateCertificates(slot, 1);
                break;
            case Before::RecordUnread: {
                // The first reading opens the session, the second follows the change.
                soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1, 1);
                const auto calls = tokenCalls([&] { first().changePin(slot, kUserPin, "55556666"); });
                soft().clearFaults();
                ASSERT_FALSE(calls.empty());
                ASSERT_EQ(calls.back().function, "C_GetTokenInfo");
                ASSERT_EQ(calls.back().rv, CKR_DEVICE_ERROR);
                break;
            }
        }
    }

    void run(FirstCall call) {
        switch (call) {
            case FirstCall::LoginWithItsPin:
                first().login(slot, kOtherPin);
                break;
            case FirstCall::CertificateListing:
                first().enumerateCertificates(slot, 1);
                break;
            case FirstCall::Unblock:
                first().unblockUserPin(slot, kSoPin);
                break;
            case FirstCall::InitPin:
                first().initPin(slot, kSoPin, "11112222");
                break;
        }
    }
};

TEST_P(AnotherTokenTest, GetsNothingMeantForTheListedToken) {
    const AnotherTokenCase& c = GetParam();
    const std::string serialA = soft().token(slot).at("serial");
    const std::string shownSerialA = first().getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot);
    const std::string labelA = first().getDeviceInfo<B::TOKEN_INFO_LABEL>(slot);
    prepare(c.before);
    putAnotherToken();
    const std::string serialB = soft().token(slot).at("serial");
    ASSERT_NE(serialB, serialA);

    const auto calls = tokenCalls([&] {
        // The page's login was lost with the token: the session check tells it
        // so once. Everything else is told that the token is not the device's.
        EXPECT_EQ(errorCodeOf([&] { run(c.first); }),
                  c.before == Before::LoggedIn ? KL_PC_SESSION_INVALID : KL_PC_TOKEN_INVALID);
        const struct {
            const char* name;
            std::function<void()> call;
        } later[] = {
            {"login with its PIN", [&] { first().login(slot, kOtherPin); }},
            {"login with the listed token's PIN", [&] { second().login(slot, kUserPin); }},
            {"certificate listing", [&] { first().enumerateCertificates(slot, 1); }},
            {"another page's certificate listing", [&] { second().enumerateCertificates(slot, 1); }},
            {"PIN information", [&] { second().getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot); }},
            {"PIN change", [&] { second().changePin(slot, kOtherPin, "11112222"); }},
            {"unblock", [&] { second().unblockUserPin(slot, kSoPin); }},
            {"initPin", [&] { second().initPin(slot, kSoPin, "11112222"); }},
            {"formatting",
             [&] {
                 second().formatToken(slot, {{"adminPin", kSoPin}, {"newUserPin", "11112222"}});
             }},
        };
        for (const auto& call : later) EXPECT_EQ(errorCodeOf(call.call), KL_PC_TOKEN_INVALID) << call.name;
        // A device without a login refuses before any token call; one that logs
        // in first (with the cached PIN, or the page's remembered one) is told
        // what the token answered.
        const bool logsInFirst = c.before == Before::CachedLoginFailed || c.before == Before::LoggedIn;
        EXPECT_EQ(errorCodeOf([&] { first().savePin(slot); }),
                  logsInFirst ? KL_PC_TOKEN_INVALID : KL_PC_USER_NOT_LOGGED_IN);
    });

    // No session was opened on the other token, and no login or PIN step
    // reached one: a login went only to the listed token's session, gone.
    EXPECT_FALSE(called(calls, "C_OpenSession"));
    for (const auto& call : calls) {
        if (call.function == "C_Login") {
            EXPECT_EQ(call.rv, CKR_SESSION_HANDLE_INVALID);
        }
    }
    for (const char* step : {"C_InitPIN", "C_SetPIN", "EX_UnblockPin", "EX_KeypadChangePin", "EX_Format"})
        EXPECT_FALSE(called(calls, step)) << step;
    const auto tokenB = soft().token(slot);
    EXPECT_EQ(tokenB.at("userleft"), "10");
    EXPECT_EQ(tokenB.at("soleft"), "10");
    EXPECT_EQ(tokenB.at("userpin"), kOtherPin);
    EXPECT_EQ(tokenB.at("sopin"), kSoPin);
    EXPECT_EQ(tokenB.at("label"), kOtherLabel);
    // The listed token's cached PIN stays, and nothing is cached for the other.
    if (c.before == Before::CachedLoginFailed) {
        EXPECT_EQ(cache->load(serialA).value_or(""), kUserPin);
    } else {
        EXPECT_FALSE(cache->load(serialA));
    }
    EXPECT_FALSE(cache->load(serialB));
    // The device still stands for the listed token.
    EXPECT_EQ(first().getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot), shownSerialA);
    EXPECT_EQ(first().getDeviceInfo<B::TOKEN_INFO_LABEL>(slot), labelA);

    // A new listing makes the other token's device, which takes its PIN.
    EXPECT_THAT(first().enumerateDevices(), ElementsAre(slot));
    EXPECT_NE(first().getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot), shownSerialA);
    EXPECT_EQ(first().getDeviceInfo<B::TOKEN_INFO_LABEL>(slot), kOtherLabel);
    EXPECT_EQ(errorCodeOf([&] { first().login(slot, kOtherPin); }), 0);
    EXPECT_EQ(errorCodeOf([&] { first().enumerateKeys(slot, ""); }), 0);
    EXPECT_EQ(soft().token(slot).at("userleft"), "10");
    if (c.before == Before::CachedLoginFailed) {
        EXPECT_EQ(cache->load(serialA).value_or(""), kUserPin);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnotherTokenTest, ::testing::ValuesIn(anotherTokenCases()),
                         [](const ::testing::TestParamInfo<AnotherTokenCase>& info) {
                             return info.param.name;
                         });

// The same token taken out and put back while the page is logged in (its PIN
// typed, then cached) ends every session of the process on it: at most one
// call tells the lost login, then the device is logged in again, by itself
// with the PIN it knows or with the PIN typed, and lists the private objects.
TEST_F(TokenChangesTest, TheSameTokenOutAndBackCostsALoggedInPageOneCallAtMost) {
    TesmondCore& core = first();
    login(core);
    const std::string keyId = generate(core, keyKinds[1]);
    const std::string privateCert = storePrivately(certify(keyId), 1, fromHex<std::vector<uint8_t>>(keyId));
    saveToken("in");
    const struct {
        const char* name;
        std::function<void()> call;
        int answer;
    } firstCalls[] = {
        {"key listing", [&] { core.enumerateKeys(slot, ""); }, KL_PC_SESSION_INVALID},
        // Answered from what the device read before, with no token call.
        {"certificate listing", [&] { core.enumerateCertificates(slot, 1); }, 0},
        // Its logout on the session the token no longer knows is done.
        {"another page's certificate listing", [&] { second().enumerateCertificates(slot, 1); }, 0},
        {"session check", [&] { loggedInFor(core); }, KL_PC_SESSION_INVALID},
        {"login", [&] { login(core); }, KL_PC_SESSION_INVALID},
        {"digest", [&] { digest(core); }, KL_PC_SESSION_INVALID},
    };
    for (const bool cached : {false, true}) {
        if (cached) core.savePin(slot);
        for (const auto& c : firstCalls) {
            SCOPED_TRACE(std::string(cached ? "PIN cached, " : "PIN typed, ") + c.name);
            ASSERT_TRUE(loggedInFor(core));
            restoreToken("in");
            std::vector<int> failures;
            const int answer = errorCodeOf(c.call);
            EXPECT_EQ(answer, c.answer);
            if (answer != 0) failures.push_back(answer);
            for (const auto& call : std::vector<std::function<void()>>{[&] { core.enumerateKeys(slot, ""); },
                                                                       [&] { loggedInFor(core); }})
                if (const int code = errorCodeOf(call)) failures.push_back(code);
            EXPECT_THAT(failures, AnyOf(ElementsAre(), ElementsAre(KL_PC_SESSION_INVALID)));

            if (!loggedInFor(core)) login(core);
            EXPECT_THAT(core.enumerateKeys(slot, ""), Contains(keyId));
            EXPECT_THAT(core.enumerateCertificates(slot, 1), Contains(privateCert));
            EXPECT_EQ(soft().token(slot).at("userleft"), "10");
        }
    }
}

// The same out and back while the page is logged out with a session open: at
// most one call tells the token gone, then the logged-out calls work again and
// still see no private certificate.
TEST_F(TokenChangesTest, TheSameTokenOutAndBackCostsALoggedOutPageOneCallAtMost) {
    TesmondCore& core = first();
    login(core);
    const CertifiedKey made = certifiedKey(core);
    const std::string& publicCert = made.publicCert;
    const std::string& privateCert = made.privateCert;
    core.logout(slot);
    saveToken("in");
    const struct {
        const char* name;
        std::function<void()> call;
        int answer;
    } firstCalls[] = {
        // Answered from what the device read before, with no token call.
        {"certificate listing", [&] { core.enumerateCertificates(slot, 1); }, 0},
        {"another page's certificate listing", [&] { second().enumerateCertificates(slot, 1); }, 0},
        {"digest", [&] { digest(core); }, KL_PC_TOKEN_INVALID},
        {"session check", [&] { loggedInFor(core); }, 0},
        {"PIN information", [&] { core.getDeviceInfo<B::TOKEN_INFO_PINS_INFO>(slot); }, 0},
        // Logins are made on a fresh session.
        {"login and logout",
         [&] {
             login(core);
             core.logout(slot);
         },
         0},
        {"unblock", [&] { core.unblockUserPin(slot, kSoPin); }, 0},
    };
    for (const auto& c : firstCalls) {
        SCOPED_TRACE(c.name);
        ASSERT_THAT(core.enumerateCertificates(slot, 1), ElementsAre(publicCert));
        restoreToken("in");
        std::vector<int> failures;
        const int answer = errorCodeOf(c.call);
        EXPECT_EQ(answer, c.answer);
        if (answer != 0) failures.push_back(answer);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { core.enumerateCertificates(slot, 1); },
                 [&] { second().enumerateCertificates(slot, 1); }, [&] { digest(core); }})
            if (const int code = errorCodeOf(call)) failures.push_back(code);
        EXPECT_THAT(failures, AnyOf(ElementsAre(), ElementsAre(KL_PC_TOKEN_INVALID)));

        for (TesmondCore* page : {&core, &second()})
            EXPECT_THAT(page->enumerateCertificates(slot, 1), ElementsAre(publicCert));
        EXPECT_EQ(errorCodeOf([&] { digest(core); }), 0);
        EXPECT_FALSE(loggedInFor(core));
        login(core);
        EXPECT_THAT(core.enumerateCertificates(slot, 1), Contains(privateCert));
        core.logout(slot);
        EXPECT_EQ(soft().token(slot).at("userleft"), "10");
        EXPECT_EQ(soft().token(slot).at("soleft"), "10");
    }
}

// The listed token put back after another one: nothing stays refused. The
// other token got nothing; the device, never listed again, logs in to the
// listed token again (by itself with the PIN it knows, or with the PIN typed)
// and lists its private objects.
TEST_F(TokenChangesTest, TheListedTokenPutBackWorksAgain) {
    TesmondCore& core = first();
    const std::string shownSerial = core.getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot);
    login(core);
    const std::string keyId = generate(core, keyKinds[1]);
    const std::string privateCert = storePrivately(certify(keyId), 1, fromHex<std::vector<uint8_t>>(keyId));
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "PIN cached" : "PIN typed");
        if (cached) core.savePin(slot);
        ASSERT_TRUE(loggedInFor(core));
        saveToken("listed");
        putAnotherToken();
        EXPECT_EQ(errorCodeOf([&] { core.enumerateKeys(slot, ""); }), KL_PC_SESSION_INVALID);
        EXPECT_EQ(errorCodeOf([&] { core.login(slot, kOtherPin); }), KL_PC_TOKEN_INVALID);
        EXPECT_EQ(errorCodeOf([&] { second().enumerateCertificates(slot, 1); }), KL_PC_TOKEN_INVALID);
        EXPECT_EQ(errorCodeOf([&] { second().unblockUserPin(slot, kSoPin); }), KL_PC_TOKEN_INVALID);
        EXPECT_EQ(soft().token(slot).at("userleft"), "10");
        EXPECT_EQ(soft().token(slot).at("soleft"), "10");

        restoreToken("listed");
        if (!loggedInFor(core)) core.login(slot, kUserPin);
        EXPECT_THAT(core.enumerateKeys(slot, ""), Contains(keyId));
        EXPECT_THAT(core.enumerateCertificates(slot, 1), Contains(privateCert));
        // The other page, with no wish of its own, is logged in only by the cached PIN.
        const std::vector<std::string> seen = second().enumerateCertificates(slot, 1);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), privateCert) != seen.end(), cached);
        EXPECT_EQ(core.getDeviceInfo<B::TOKEN_INFO_SERIAL>(slot), shownSerial);
        EXPECT_EQ(soft().token(slot).at("userleft"), "10");
    }
}

}  // namespace
}  // namespace coretest
