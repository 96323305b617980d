// PINs, second page: the administrator PIN unblocks the user PIN, the user changes it and saves it
// in the PIN cache beside the plug-in.
var NEW_PIN = readWorkFile('new.pin').trim();
step('Unblocked the user PIN with the administrator PIN', function () {
    api.unblockUserPin(0, ADMIN_PIN);
    return api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT) + ' attempts left';
});
step('Logged in and changed the user PIN', function () {
    api.login(0, USER_PIN);
    api.changePin(0, USER_PIN, NEW_PIN, {});
    api.logout(0);
});
step('The old PIN no longer works, the new one does', function () {
    checkEqual(errorOf('login', function () { api.login(0, USER_PIN); }), api.errorCodes.PIN_INCORRECT, 'old PIN');
    api.login(0, NEW_PIN);
});
step('Saved the PIN in the PIN cache', function () {
    api.savePin(0);
    checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true, 'cached');
});
done();
