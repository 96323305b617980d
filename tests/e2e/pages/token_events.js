// A token that goes away in the middle of an operation gives a coded error, and the next call
// works; tokens removed and inserted while the page runs are seen by enumerateDevices with the
// events mode. The token holds User-gost2012_256's key and certificate.
var certId, keyId, hash;

// [what, the token's call that finds it gone, the token's answer, the call as the page makes it,
//  the code the page gets; 107, the token's removal, is a code without a published name]
var DEVICE_REMOVED = 107;
var drops = [
    ['a raw signature', 'C_SignInit', '0xE0', function (ok, failed) { api.rawSign(0, keyId, hash, {}, ok, failed); },
     api.errorCodes.DEVICE_NOT_FOUND],
    ['a CMS signature', 'C_SignInit', '0x32', function (ok, failed) {
        api.sign(0, certId, 'data', api.DATA_FORMAT_PLAIN, {}, ok, failed);
    }, DEVICE_REMOVED],
    ['a CMS signature hashed on the token', 'C_DigestInit', '0x32', function (ok, failed) {
        api.sign(0, certId, 'data', api.DATA_FORMAT_PLAIN, {useHardwareHash: true}, ok, failed);
    }, DEVICE_REMOVED],
];

// [what the page does with the tokens, the changes enumerateDevices then reports]
var EVENTS = {mode: api.ENUMERATE_DEVICES_EVENTS};
var events = [
    ['nothing', function () {}, {connected: [], disconnected: []}],
    ['removed the first token', function () { softToken('remove', '0'); }, {connected: [], disconnected: ['0']}],
    ['inserted it again', function () { softToken('insert', '0'); }, {connected: ['0'], disconnected: []}],
    ['removed both', function () {
        softToken('remove', '1');
        softToken('remove', '0');
    }, {connected: [], disconnected: ['0', '1']}],
    ['inserted the second again', function () { softToken('insert', '1'); }, {connected: ['1'], disconnected: []}],
    ['inserted the first again', function () { softToken('insert', '0'); }, {connected: ['0'], disconnected: []}],
];

var steps = [function (next) {
    step('Logged in; the certificate and key of User-gost2012_256', function () {
        api.login(0, USER_PIN);
        certId = certificateNamed('User-gost2012_256');
        keyId = api.getKeyByCertificate(0, certId);
        hash = api.digest(0, api.HASH_TYPE_GOST3411_12_256, 'data', {});
    });
    next();
}];
drops.forEach(function (d) {
    steps.push(function (next) {
        softToken('fault', 'add', d[1], d[2], 'slot=0', 'times=1');
        d[3](function () { fail(d[0] + ' from a token that went away'); }, function (code, text) {
            checkEqual(code, d[4], d[0] + ': the code');
            check(text.length > 0, d[0] + ': a message');
            print('  page:    the token went away during ' + d[0] + ': error ' + code + ' (' + errorName(code) +
                  '), "' + text + '"');
            d[3](function () {
                print('  page:    the next call works');
                next();
            }, function (code, text) { fail(d[0] + ', the next call: ' + code + ' ' + text); });
        });
    });
});
steps.push(function (next) {
    // Pulled out and another token put in while the page holds the old one's key: the call fails
    // with a code; once the page has looked for the tokens again, the new token works.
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
steps.push(function (next) {
    // A second reader with a token of its own.
    softToken('reader', 'add', 'Kalvern Lum Reader 1');
    softToken('insert', '1');
    checkEqual(api.enumerateDevices(), ['0', '1'], 'the tokens');
    api.enumerateDevices(EVENTS);
    next();
});
events.forEach(function (e) {
    steps.push(function (next) {
        e[1]();
        // The page looks again a little later, as a site's page does.
        setTimeout(function () {
            api.enumerateDevices(EVENTS, function (got) {
                checkEqual(got, e[2], e[0]);
                print('  page:    ' + e[0] + ': connected [' + got.connected + '], disconnected [' +
                      got.disconnected + ']');
                next();
            }, function (code, text) { fail('enumerateDevices: ' + code + ' ' + text); });
        }, 10);
    });
});
sequence(steps);
