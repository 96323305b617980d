// The login wish: two cores on one registry share the device object, each
// with its own wish to be logged in that every lookup hands to the device.
#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

class LoginWishTest : public CoreTest {
protected:
    bool loggedInFor(TesmondCore& core) { return core.getDeviceInfo<B::TOKEN_INFO_IS_LOGGED_IN>(slot); }
    int keyListError(TesmondCore& core) {
        return errorCodeOf([&] { core.enumerateKeys(slot, ""); });
    }
};

TEST_F(LoginWishTest, EachLookupAppliesThatCoresWish) {
    login(first());
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(errorCodeOf([&] { login(first()); }), KL_PC_ALREADY_LOGGED_IN);

    // The second core never logged in: its lookup logs the token out.
    EXPECT_EQ(keyListError(second()), KL_PC_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(loggedIn());
    // The first core's next operation logs in again with the remembered PIN.
    EXPECT_EQ(keyListError(first()), 0);
    EXPECT_TRUE(loggedIn());

    // A logout of the core without the wish finds the token logged out.
    EXPECT_EQ(errorCodeOf([&] { second().logout(slot); }), KL_PC_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(loggedIn());

    // Logout only forgets the wish; the next lookup logs the token out.
    EXPECT_TRUE(loggedInFor(first()));
    first().logout(slot);
    EXPECT_TRUE(loggedIn());
    EXPECT_FALSE(loggedInFor(first()));
    EXPECT_FALSE(loggedIn());
    EXPECT_EQ(errorCodeOf([&] { first().logout(slot); }), KL_PC_USER_NOT_LOGGED_IN);
}

TEST_F(LoginWishTest, AFailedLoginLeavesTheWishAsItWas) {
    EXPECT_EQ(errorCodeOf([&] { first().login(slot, "00000000"); }), KL_PC_PIN_INCORRECT);
    EXPECT_FALSE(loggedInFor(first()));
    EXPECT_EQ(keyListError(first()), KL_PC_USER_NOT_LOGGED_IN);
}

TEST_F(LoginWishTest, CachedPinOverridesEveryWish) {
    login(first());
    first().savePin(slot);
    EXPECT_EQ(cache->load(soft().token(slot).at("serial")).value_or(""), kUserPin);

    // No core logs the token out or in while the PIN is cached.
    EXPECT_TRUE(loggedInFor(second()));
    for (TesmondCore* core : {&first(), &second()})
        EXPECT_EQ(errorCodeOf([&] { login(*core); }), KL_PC_ALREADY_LOGGED_IN);
    EXPECT_EQ(errorCodeOf([&] { second().initPin(slot, kSoPin, "12121212"); }), KL_PC_ALREADY_LOGGED_IN);
    EXPECT_EQ(errorCodeOf([&] { second().unblockUserPin(slot, kSoPin); }), KL_PC_ALREADY_LOGGED_IN);
    EXPECT_EQ(soft().token(slot).at("userpin"), kUserPin);
    first().logout(slot);
    second().logout(slot);
    EXPECT_TRUE(loggedInFor(first()));
    EXPECT_TRUE(loggedInFor(second()));

    // Removing the cached PIN ends that: the next lookup without a wish logs out.
    EXPECT_TRUE(second().removePin(slot));
    EXPECT_TRUE(loggedIn());
    EXPECT_FALSE(loggedInFor(second()));
    EXPECT_FALSE(second().removePin(slot));
}

TEST_F(LoginWishTest, RemovingAPinThatIsNotCachedKeepsTheWish) {
    login(first());
    EXPECT_FALSE(first().removePin(slot));
    EXPECT_EQ(keyListError(second()), KL_PC_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(loggedInFor(first()));

    // A removed cached PIN takes the wish with it.
    first().savePin(slot);
    EXPECT_TRUE(first().removePin(slot));
    EXPECT_FALSE(loggedInFor(first()));
}

TEST_F(LoginWishTest, AChangedPinEndsTheWish) {
    login(first());
    EXPECT_FALSE(loggedInFor(second()));
    soft().setTokenField(slot, "userpin", "11223344");

    // The remembered PIN fails once; the wish goes, so no further attempt is made.
    EXPECT_EQ(keyListError(first()), KL_PC_PIN_CHANGED);
    const std::string retriesAfterFirstAttempt = soft().token(slot).at("userleft");
    EXPECT_EQ(keyListError(first()), KL_PC_USER_NOT_LOGGED_IN);
    EXPECT_EQ(soft().token(slot).at("userleft"), retriesAfterFirstAttempt);

    first().login(slot, "11223344");
    EXPECT_EQ(keyListError(first()), 0);
}

TEST_F(LoginWishTest, ALostSessionKeepsTheWish) {
    login(first());
    soft().dropLogins(slot);
    // The login check finds the session gone; the device marks itself logged out.
    EXPECT_EQ(keyListError(first()), KL_PC_SESSION_INVALID);
    EXPECT_FALSE(loggedIn());
    // The wish stayed, so the next lookup logs in again.
    EXPECT_EQ(keyListError(first()), 0);
    EXPECT_TRUE(loggedIn());
}

// A token dropped to logged out while its PIN is cached is logged in again with
// the cached PIN by the next lookup, whatever the core wishes: the session check
// reports the loss once, then every core finds the token logged in.
TEST_F(LoginWishTest, ACachedDeviceWhoseTokenWasLoggedOutLogsInAgain) {
    login(first());
    first().savePin(slot);
    soft().dropLogins(slot);
    EXPECT_EQ(keyListError(first()), KL_PC_SESSION_INVALID);
    EXPECT_EQ(errorCodeOf([&] { login(first()); }), KL_PC_ALREADY_LOGGED_IN);
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(keyListError(second()), 0);
}

}  // namespace
}  // namespace coretest
