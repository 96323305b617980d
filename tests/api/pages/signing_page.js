// Signing, verification and authentication, each in both forms: attached, detached, Base64 and
// hash data, co-signing, certificates left out or given, chains with the token's and the page's
// authorities and a revocation list, challenge signing, and the error forms of the call protocol
// on sign. The test keys and certificates of token_fixture.js are on the token, the test
// authority among its authority certificates.
var api = createPlugin(MIME_TYPE);
placeTestKeys(0);
checkEqual(api.enumerateDevices(), ['0'], 'devices');
var REVOKED = api.errorCodes.X509_CERT_REVOKED;
var gost, rsa, attached;

sequence([
    function (next) {
        // Not logged in: the code, both ways; a result callback alone makes the call synchronous.
        checkThrows(function () { api.sign(0, 'aa', 'hello', api.DATA_FORMAT_PLAIN, {}, function () {
            fail('a result callback alone');
        }); }, '19', 'sign with a result callback alone');
        failingCalls(api, [
            ['sign', [0, 'aa', 'hello', 0, {}], 19, NOT_LOGGED_IN],
            // Checked before the token is used.
            ['sign', [7, 'aa', 'hello', 3, {}], 2, BAD_PARAMS],
            ['authenticate', [7, '', 'challenge'], 2, BAD_PARAMS],
            ['authenticate', [7, 'aa', ''], 2, BAD_PARAMS],
        ], next);
    },
    function (next) {
        api.login(0, USER_PIN);
        gost = api.importCertificate(0, TEST_CERTIFICATES.gost, api.CERT_CATEGORY_USER);
        rsa = api.importCertificate(0, TEST_CERTIFICATES.rsa, api.CERT_CATEGORY_USER);
        api.importCertificate(0, TEST_CERTIFICATES.ca, api.CERT_CATEGORY_CA);
        attached = api.sign(0, gost, 'hello', api.DATA_FORMAT_PLAIN, {});
        check(derHex(attached).indexOf(textHex('hello')) >= 0, 'the content inside');
        queued(api, 'sign', [0, rsa, 'aGVsbG8=', api.DATA_FORMAT_BASE64,
                             {rsaHashAlgorithm: api.HASH_TYPE_SHA256, addSignTime: true}], function (args) {
            check(derHex(args[0]).indexOf(textHex('hello')) >= 0, 'the decoded content inside');
            // A message from a server often comes in one line (JSON strips the line breaks).
            var oneLine = attached.replace(/\n/g, '');
            check(oneLine.length > 1024, 'longer than a line OpenSSL\'s Base64 filter read');
            bothForms(api, [
                ['verify', [0, attached, {}], true],
                ['verify', [0, oneLine, {}], true],
                ['verify', [0, args[0], {verifyCertificate: false}], true],
            ], next);
        });
    },
    function (next) {
        // [what, the signature's arguments, verification options, verdict]: each signed at once
        // and verified queued.
        var hash = api.digest(0, api.HASH_TYPE_GOST3411_94, 'hello', {});
        var cases = [
            ['detached', [gost, 'hello', 0, {detached: true}], {data: 'hello'}, true],
            ['detached, other data', [gost, 'hello', 0, {detached: 'yes'}], {data: 'hellx'}, false],
            ['hash', [gost, hash, api.DATA_FORMAT_HASH, {detached: true}], {data: 'aGVsbG8=', base64: true}, true],
            ['token hashing', [gost, 'hello', 0, {useHardwareHash: true}], {useHardwareHash: true}, true],
            ['certificate left out', [gost, 'hello', 0, {addUserCertificate: false}],
             {certificates: [TEST_CERTIFICATES.gost]}, true],
            ['co-signed', [rsa, '', 0, {CMS: attached, rsaHashAlgorithm: api.HASH_TYPE_SHA1}], {}, true],
            ['chain', [gost, 'hello', 0, {}], {verifyCertificate: true, CA: [TEST_CERTIFICATES.ca], CRL: [TEST_CRL]},
             true],
            ['chain, authority on the token', [gost, 'hello', 0, {}], {verifyCertificate: true}, true],
        ];
        var i = 0;
        (function nextCase() {
            if (i === cases.length) return next();
            var c = cases[i++];
            var cms = api.sign.apply(api, [0].concat(c[1]));
            queued(api, 'verify', [0, cms, c[2]], function (args) {
                checkEqual(args, [c[3]], c[0]);
                nextCase();
            });
        })();
    },
    function (next) {
        // "useHardwareHash" hashes on the token: the token's call log shows its digests, and only then.
        var signed = api.sign(0, gost, 'hello', 0, {});
        [
            ['sign', function () { api.sign(0, gost, 'hello', 0, {}); }, false],
            ['sign, hashed on the token', function () { api.sign(0, gost, 'hello', 0, {useHardwareHash: true}); }, true],
            ['verify', function () { checkEqual(api.verify(0, signed, {}), true, 'verified'); }, false],
            ['verify, hashed on the token', function () {
                checkEqual(api.verify(0, signed, {useHardwareHash: 'yes'}), true, 'verified on the token');
            }, true],
        ].forEach(function (c) {
            softToken('log', 'clear');
            softToken('log', 'on');
            c[1]();
            softToken('log', 'off');
            checkEqual(/(^|\n)C_DigestInit /.test(softToken('log')), c[2], c[0] + ': digests on the token');
        });
        next();
    },
    function (next) {
        var rsaSigned = api.sign(0, rsa, 'hello', 0, {rsaHashAlgorithm: api.HASH_TYPE_SHA512});
        var detached = api.sign(0, gost, 'hello', 0, {detached: true});
        failingCalls(api, [
            ['sign', [0, gost, api.digest(0, 1, 'hello', {}), api.DATA_FORMAT_HASH, {}], 2, BAD_PARAMS],
            ['sign', [0, rsa, 'hello', 0, {}], 2, BAD_PARAMS],
            ['sign', [0, gost, 'hello', 0, {CMS: attached}], 2, BAD_PARAMS],
            ['verify', [0, detached, {}], 2, BAD_PARAMS],
            ['verify', [0, rsaSigned, {verifyCertificate: true, CRL: [TEST_CRL]}], REVOKED, null],
        ], function () {
            // A value of the wrong kind inside the options: "bad cast", code 2 when queued, else 1.
            var badCasts = [['verify', [0, attached, {CA: TEST_CERTIFICATES.ca}]],
                            ['sign', [0, gost, 'hello', 0, {detached: {}}]]];
            var i = 0;
            (function nextBadCast() {
                if (i === badCasts.length) return next();
                var c = badCasts[i++];
                checkThrows(function () { api[c[0]].apply(api, c[1]); }, '1', c[0] + ' with a bad cast');
                queuedError(api, c[0], c[1], 2, 'bad cast', function () {
                    checkEqual(api[c[0]].apply(api, c[1].concat([null, function (code, text) {
                        checkEqual([code, text], [1, 'bad cast'], c[0] + ': an error callback alone');
                        nextBadCast();
                    }])), QUEUED_VALUE[c[0]], c[0] + ': the value returned with an error callback alone');
                });
            })();
        });
    },
    function (next) {
        // The challenge: the salt followed by the colon hex of 32 fresh random bytes from the token.
        var first = api.authenticate(0, gost, 'challenge');
        var content = new RegExp(textHex('challenge') + '(3[0-9]|6[1-6]){2}(3a(3[0-9]|6[1-6]){2}){31}');
        check(content.test(derHex(first)), 'salt and random part inside');
        checkEqual(api.verify(0, first, {}), true, 'the challenge verifies');
        queued(api, 'authenticate', [0, gost, 'challenge'], function (args) {
            check(content.test(derHex(args[0])) && args[0] !== first, 'another random part');
            // No hash is given for RSA keys.
            failsBothWays(api, 'authenticate', [0, rsa, 'challenge'], 2, BAD_PARAMS, function () {
                api.logout(0);
                failsBothWays(api, 'authenticate', [0, gost, 'challenge'], 19, NOT_LOGGED_IN, next);
            });
        });
    }
]);
