// Login and PIN methods, each in both forms: login and logout with the login wish of each
// scripting object, user and administrator PIN changes, the keypad change, unblocking, and the
// PIN cache shared by the elements of the process.
var api = createPlugin(MIME_TYPE);
checkEqual(api.enumerateDevices(), ['0'], 'devices');

sequence([
    function (next) {
        // A refused PIN: the token's code, no login.
        checkThrows(function () { api.login(0, '0000'); }, '17', 'a wrong PIN');
        queuedError(api, 'login', [0, '0000'], 17, null, function () {
            checkEqual(loggedIn(api, 0), false, 'logged in after wrong PINs');
            checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT), '8', 'retries after two wrong PINs');
            next();
        });
    },
    function (next) {
        // A PIN holding a NUL is refused before the token sees it, whatever comes before the NUL:
        // no login, and neither the user's nor the administrator's retries spent.
        failingCalls(api, [['login', [0, USER_PIN + '\u0000zz'], 2, BAD_PARAMS],
                           ['login', [0, '0000\u0000'], 2, BAD_PARAMS],
                           ['unblockUserPin', [0, '0000\u0000'], 2, BAD_PARAMS]], function () {
            checkEqual(loggedIn(api, 0), false, 'logged in by a PIN with a NUL');
            checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT), '8', 'retries after PINs with a NUL');
            check(/(^|\n)soleft=10\n/.test(softToken('token', '0')), 'administrator retries after a PIN with a NUL');
            next();
        });
    },
    function (next) {
        checkEqual(api.login(0, USER_PIN), undefined, 'login');
        checkEqual(loggedIn(api, 0), true, 'logged in');
        failingCalls(api, [['login', [0, USER_PIN], 93, ALREADY_LOGGED_IN],
                           ['unblockUserPin', [0, ADMIN_PIN], 93, ALREADY_LOGGED_IN]], next);
    },
    function (next) {
        queued(api, 'logout', [0], function (args) {
            checkEqual(args, [], 'logout passes no result');
            checkEqual(loggedIn(api, 0), false, 'logged out');
            failingCalls(api, [['logout', [0], 19, NOT_LOGGED_IN], ['savePin', [0], 19, NOT_LOGGED_IN]], next);
        });
    },
    function (next) {
        queued(api, 'login', [0, USER_PIN], function (args) {
            checkEqual(args, [], 'login passes no result');
            checkEqual(loggedIn(api, 0), true, 'logged in by a queued call');
            checkEqual(api.logout(0), undefined, 'logout');
            next();
        });
    },
    function (next) {
        // The user changes the user PIN; the administrator sets it back.
        checkEqual(api.changePin(0, USER_PIN, '11112222', {}), undefined, 'user PIN change');
        checkThrows(function () { api.login(0, USER_PIN); }, '17', 'the old PIN');
        queued(api, 'changePin', ['0', ADMIN_PIN, USER_PIN, {useAdminPin: true}], function (args) {
            checkEqual(args, [], 'changePin passes no result');
            api.login(0, USER_PIN);
            api.logout(0);
            next();
        });
    },
    function (next) {
        queued(api, 'changePin', [0, USER_PIN, '33334444', {useAdminPin: 'no'}], function () {
            checkEqual(api.changePin(0, ADMIN_PIN, USER_PIN, {useAdminPin: 'yes'}), undefined, 'admin sets the PIN');
            api.login(0, USER_PIN);
            api.logout(0);
            // Any other combination of PINs and flag.
            failingCalls(api, [['changePin', [0, USER_PIN, null, {}], 2, BAD_PARAMS],
                               ['changePin', [0, null, USER_PIN, {}], 2, BAD_PARAMS],
                               ['changePin', [0, undefined, undefined, {useAdminPin: true}], 2, BAD_PARAMS]], next);
        });
    },
    function (next) {
        // The keypad change, on a keypad token in a second reader.
        checkEqual(softToken('reader', 'add', 'Keypad Reader'), '1\n', 'a second reader');
        softToken('insert', '1', 'model=Kalvern Dravel 2');
        checkEqual(api.enumerateDevices(), ['0', '1'], 'devices with the keypad token');
        checkEqual(api.getDeviceType(1), api.TOKEN_TYPE_KALVERN_DRAVEL_2, 'the keypad token');
        softToken('keypad', '1', USER_PIN, '24682468');
        softToken('keypad', '1', '24682468', '13571357');
        checkEqual(api.changePin(1, null, null, {}), undefined, 'keypad change');
        queued(api, 'changePin', [1, null, null, null], function (args) {
            checkEqual(args, [], 'keypad change passes no result');
            api.login(1, '13571357');
            api.logout(1);
            next();
        });
    },
    function (next) {
        // Unblocking: a refused administrator PIN, then the unblocking in both forms.
        softToken('token', '0', 'userleft=0');
        checkThrows(function () { api.login(0, USER_PIN); }, '18', 'a blocked PIN');
        failsBothWays(api, 'unblockUserPin', [0, '0000'], 17, null, function () {
            checkEqual(api.unblockUserPin(0, ADMIN_PIN), undefined, 'unblock');
            checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT), '10', 'retries after unblocking');
            softToken('token', '0', 'userleft=0');
            queued(api, 'unblockUserPin', [0, ADMIN_PIN], function (args) {
                checkEqual(args, [], 'unblockUserPin passes no result');
                api.login(0, USER_PIN);
                next();
            });
        });
    },
    function (next) {
        // The PIN cache: a saved PIN keeps the token logged in for every scripting object.
        var other = createPlugin(MIME_TYPE);
        checkEqual(api.savePin(0), undefined, 'savePin');
        checkEqual([api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED), loggedIn(other, 0)], [true, true],
                   'cached, and logged in for another element');
        checkThrows(function () { other.login(0, USER_PIN); }, '93', 'login with a cached PIN');
        checkEqual(other.logout(0), undefined, 'logout with a cached PIN');
        checkEqual(loggedIn(other, 0), true, 'still logged in while the PIN is cached');
        queued(other, 'removePin', [0], function (args) {
            checkEqual(args, [true], 'removePin of a cached PIN');
            checkEqual(api.removePin(0), false, 'removePin without a cached PIN');
            checkEqual(loggedIn(other, 0), false, 'logged out once the PIN left the cache');
            queued(api, 'removePin', [0], function (args) {
                checkEqual(args, [false], 'queued removePin without a cached PIN');
                next();
            });
        });
    },
    function (next) {
        // This object still wishes to be logged in: its next use logs the token in again.
        checkEqual(loggedIn(api, 0), true, 'logged in again for the element that logged in');
        queued(api, 'savePin', [0], function (args) {
            checkEqual(args, [], 'savePin passes no result');
            checkEqual(api.removePin(0), true, 'removePin after a queued savePin');
            // removePin withdrew this object's login wish too.
            checkEqual(loggedIn(api, 0), false, 'logged out after removePin');
            next();
        });
    }
]);
