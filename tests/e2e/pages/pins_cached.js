// PINs, third page, in another browser process: the cached PIN logs the token in without a login;
// removing it from the cache logs the token out.
step('The token is logged in by the cached PIN', function () {
    checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), true, 'cached');
    checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true, 'logged in');
    checkEqual(errorOf('login', function () { api.login(0, readWorkFile('new.pin').trim()); }),
               api.errorCodes.ALREADY_LOGGED_IN, 'a second login');
    return api.enumerateKeys(0, '').length + ' keys listed without a login';
});
step('Removed the PIN from the cache', function () {
    checkEqual(api.removePin(0), true, 'an entry was removed');
    checkEqual(errorOf('enumerateKeys', function () { api.enumerateKeys(0, ''); }),
               api.errorCodes.USER_NOT_LOGGED_IN, 'the keys after the removal');
});
done();
