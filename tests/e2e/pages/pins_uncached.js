// PINs, last page, in a third browser process: nothing cached any more; the new PIN logs in.
step('The token is not logged in and has no cached PIN', function () {
    checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), false, 'cached');
    checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false, 'logged in');
    api.login(0, readWorkFile('new.pin').trim());
});
done();
