// Tokens removed and inserted while the page runs, seen by enumerateDevices with the events
// mode; a token that goes away in the middle of an operation gives a coded error, and the next
// call works.
var EVENTS = {mode: api.ENUMERATE_DEVICES_EVENTS};

// Queues enumerateDevices with the events mode and hands its result to then.
function changes(then) {
    api.enumerateDevices(EVENTS, then, function (code, text) { fail('enumerateDevices: ' + code + ' ' + text); });
}

// [what the page does with the token, the changes enumerateDevices then reports]
var events = [
    ['nothing', function () {}, {connected: [], disconnected: []}],
    ['removed the token', function () { softToken('remove', '0'); }, {connected: [], disconnected: ['0']}],
    ['inserted it again', function () { softToken('insert', '0'); }, {connected: ['0'], disconnected: []}],
    ['added a reader with a token', function () {
        softToken('reader', 'add', 'Kalvern Lum Reader 1');
        softToken('insert', '1');
    }, {connected: ['1'], disconnected: []}],
    ['removed both', function () {
        softToken('remove', '0');
        softToken('remove', '1');
    }, {connected: [], disconnected: ['0', '1']}],
    ['inserted the first again', function () { softToken('insert', '0'); }, {connected: ['0'], disconnected: []}],
];

var steps = [function (next) {
    checkEqual(api.enumerateDevices(), ['0'], 'the token at the start');
    api.enumerateDevices(EVENTS);
    next();
}];
events.forEach(function (e) {
    steps.push(function (next) {
        e[1]();
        // The page goes on later, as a user's would.
        setTimeout(function () {
            changes(function (got) {
                checkEqual(got, e[2], e[0]);
                print('  page:    ' + e[0] + ': connected [' + got.connected + '], disconnected [' +
                      got.disconnected + ']');
                next();
            });
        }, 10);
    });
});

// A token that goes away in the middle of an operation: [what, the fault, what the page does
// before the next call].
var keyId, hash;
steps.push(function (next) {
    step('Logged in and generated a key', function () {
        api.login(0, USER_PIN);
        keyId = api.generateKeyPair(0, null, 'Mid-operation', {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256});
        hash = api.digest(0, api.HASH_TYPE_GOST3411_12_256, 'data', {});
    });
    next();
});
steps.push(function (next) {
    // The token drops out between the start of the signature and the signature itself.
    softToken('fault', 'add', 'C_Sign', '0x32', 'slot=0', 'times=1');
    api.rawSign(0, keyId, hash, {}, function () { fail('a signature from a token that went away'); },
                function (code, text) {
        check(code > 2, 'a coded error, not ' + code);
        print('  page:    the token went away during a signature: error ' + code + ' (' + errorName(code) + '), "' +
              text + '"');
        api.rawSign(0, keyId, hash, {}, function (signature) {
            check(signature.length === 64 * 3 - 1, 'a signature');
            print('  page:    the next signature works');
            next();
        }, function (code, text) { fail('the next signature: ' + code + ' ' + text); });
    });
});
steps.push(function (next) {
    // Pulled out and another token put in while the page holds the old one's key: the call
    // fails with a code; after the page enumerates the tokens again the new token works.
    softToken('remove', '0');
    softToken('insert', '0');
    var code = errorOf('rawSign', function () { api.rawSign(0, keyId, hash, {}); });
    print('  page:    the token was replaced under the page: error ' + code + ' (' + errorName(code) + ')');
    checkEqual(api.enumerateDevices(), ['0'], 'the tokens after it');
    step('The next call works', function () {
        api.login(0, USER_PIN);
        return 'logged in to the new token, ' + api.enumerateKeys(0, '').length + ' keys on it';
    });
    next();
});
sequence(steps);
