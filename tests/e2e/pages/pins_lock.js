// PINs, first page: wrong PINs count the attempts down to a locked PIN.
var PIN_INCORRECT = api.errorCodes.PIN_INCORRECT;
var left = Number(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT));
step('A fresh token', function () {
    checkEqual(left, 10, 'the attempts left');
    return left + ' PIN attempts left';
});
// Each wrong PIN costs one attempt: [the PIN tried, the code, the attempts left after it].
var attempts = [];
for (var n = left - 1; n >= 0; --n) attempts.push(['0000', PIN_INCORRECT, n]);
attempts.push([USER_PIN, api.errorCodes.PIN_LOCKED, 0]);
attempts.forEach(function (a, i) {
    step('Attempt ' + (i + 1) + ' with ' + (a[0] === USER_PIN ? 'the right' : 'a wrong') + ' PIN', function () {
        checkEqual(errorOf('login', function () { api.login(0, a[0]); }), a[1], 'the code');
        checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT), String(a[2]), 'the attempts left');
        checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), false, 'logged in');
        return 'error ' + a[1] + ' (' + errorName(a[1]) + '), ' + a[2] + ' left';
    });
});
done();
