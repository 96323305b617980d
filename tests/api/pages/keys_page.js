// Key methods, each in both forms: generation with its options and defaults, listing by marker,
// labels, the key's algorithm and public value, and deletion, with the errors of a missing login
// and of bad ids. The key of a certificate is on the certificates page.
var api = createPlugin(MIME_TYPE);
checkEqual(api.enumerateDevices(), ['0'], 'devices');
var COLON_HEX_20 = /^([0-9a-f]{2}:){19}[0-9a-f]{2}$/;
var ids = {};

sequence([
    function (next) {
        // Without a login every key method fails before its key id is looked at; a wrong
        // selector fails before the device is looked up.
        failingCalls(api, [
            ['enumerateKeys', [0, ''], 19, NOT_LOGGED_IN],
            ['generateKeyPair', [0, null, '', {}], 19, NOT_LOGGED_IN],
            ['deleteKeyPair', [0, 'zz'], 19, NOT_LOGGED_IN],
            ['getKeyLabel', [0, ''], 19, NOT_LOGGED_IN],
            ['setKeyLabel', [0, '', 'label'], 19, NOT_LOGGED_IN],
            ['getKeyInfo', [0, '01', api.KEY_INFO_ALGORITHM], 19, NOT_LOGGED_IN],
            ['getKeyInfo', [7, '01', 0], 2, BAD_PARAMS],
        ], next);
    },
    function (next) {
        api.login(0, USER_PIN);
        checkEqual(api.enumerateKeys(0, ''), [], 'no keys yet');
        queued(api, 'enumerateKeys', [0, ''], function (args) {
            checkEqual(args, [[]], 'no keys yet, queued');
            next();
        });
    },
    function (next) {
        // [name, paramset, marker, options, the key's algorithm]; even rows run at once, odd ones queued.
        var generated = [
            ['gost2001', null, 'marker-a', {}, '1'],
            ['gost2012', 'B', 'marker-b', {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                                             id: '01:02:03'}, '2'],
            ['gost2012-512', undefined, 'marker-b', {publicKeyAlgorithm: 4, paramset: 'B', needPin: 'yes'}, '4'],
            // The option "paramset" is not read for RSA.
            ['rsa', null, '', {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 1024,
                               paramset: 'Z'}, '8'],
            ['journal', 'XA', '', {keyType: api.KEY_TYPE_JOURNAL}, '1'],
        ];
        var i = 0;
        (function generate() {
            if (i === generated.length) return next();
            var g = generated[i++], args = [0, g[1], g[2], g[3]];
            function generatedKey(id) {
                ids[g[0]] = id;
                checkEqual(api.getKeyInfo(0, id, api.KEY_INFO_ALGORITHM), g[4], g[0] + ': algorithm');
                queued(api, 'getKeyInfo', [0, id, 1], function (args) {
                    checkEqual(args, [g[4]], g[0] + ': algorithm, queued');
                    generate();
                });
            }
            if (i % 2) generatedKey(api.generateKeyPair.apply(api, args));
            else queued(api, 'generateKeyPair', args, function (args) { generatedKey(args[0]); });
        })();
    },
    function (next) {
        check(COLON_HEX_20.test(ids.gost2001), 'a random key id: ' + ids.gost2001);
        checkEqual(ids.gost2012, '01:02:03', 'the key id from the options');
        failingCalls(api, [
            ['generateKeyPair', [0, null, '', {keyType: 2}], 2, BAD_PARAMS],
            ['generateKeyPair', [0, null, '', {keyType: api.KEY_TYPE_JOURNAL, needPin: true}], 2, BAD_PARAMS],
            ['generateKeyPair', [0, 'A', '', {publicKeyAlgorithm: 8}], 2, BAD_PARAMS],
            ['generateKeyPair', [0, 'a', '', {}], 2, BAD_PARAMS],
            ['generateKeyPair', [0, null, '', {publicKeyAlgorithm: 3}], 2, BAD_PARAMS],
            ['generateKeyPair', [0, null, '', {id: 'not hex'}], 2, BAD_PARAMS],
            ['getKeyInfo', [0, ids.rsa, 0], 2, BAD_PARAMS],
            ['getKeyInfo', [0, '', 1], 2, BAD_PARAMS],
        ], next);
    },
    function (next) {
        var all = Object.keys(ids).map(function (name) { return ids[name]; }).sort();
        checkEqual(api.enumerateKeys(0, ''), all, 'every key, in order');
        checkEqual(api.enumerateKeys(0, 'marker-a'), [ids.gost2001], 'keys of a marker');
        checkEqual(api.enumerateKeys(0, 'nothing'), [], 'keys of an unused marker');
        queued(api, 'enumerateKeys', [0, 'marker-b'], function (args) {
            checkEqual(args, [[ids.gost2012, ids['gost2012-512']].sort()], 'keys of a marker, queued');
            next();
        });
    },
    function (next) {
        checkEqual(api.getKeyLabel(0, ids.gost2001), '', 'a key without a label');
        checkEqual(api.setKeyLabel(0, ids.gost2001, 'first'), undefined, 'setKeyLabel');
        queued(api, 'getKeyLabel', [0, ids.gost2001], function (args) {
            checkEqual(args, ['first'], 'the label, queued');
            queued(api, 'setKeyLabel', [0, ids.gost2001, 'second'], function (args) {
                checkEqual(args, [], 'setKeyLabel passes no result');
                checkEqual(api.getKeyLabel(0, ids.gost2001), 'second', 'the new label');
                next();
            });
        });
    },
    function (next) {
        // Public values of GOST keys: 64 bytes, 128 for 512-bit keys; none for RSA keys.
        function colonHex(bytes) { return new RegExp('^([0-9a-f]{2}:){' + (bytes - 1) + '}[0-9a-f]{2}$'); }
        var value = api.getPublicKeyValue(0, ids.gost2001, {});
        check(colonHex(64).test(value), 'a 64-byte public value: ' + value);
        queued(api, 'getPublicKeyValue', [0, ids['gost2012-512'], null], function (args) {
            check(colonHex(128).test(args[0]), 'a 128-byte public value: ' + args[0]);
            checkEqual(api.getPublicKeyValue(0, ids.gost2001, undefined), value, 'the same value again');
            failingCalls(api, [
                ['getPublicKeyValue', [0, ids.rsa, {}], 29, 'Key is not permitted to be used in operation'],
                ['getPublicKeyValue', [0, '', {}], 2, BAD_PARAMS],
            ], next);
        });
    },
    function (next) {
        failingCalls(api, [
            ['getKeyLabel', [0, ''], 2, BAD_PARAMS],
            ['setKeyLabel', [0, 'zz', 'x'], 2, BAD_PARAMS],
            ['deleteKeyPair', [0, ''], 2, BAD_PARAMS],
            ['deleteKeyPair', [0, '0aff'], 2, BAD_PARAMS],
        ], next);
    },
    function (next) {
        checkEqual(api.deleteKeyPair(0, ids.gost2001), undefined, 'deleteKeyPair');
        queued(api, 'deleteKeyPair', [0, ids.rsa], function (args) {
            checkEqual(args, [], 'deleteKeyPair passes no result');
            checkEqual(api.enumerateKeys(0, 'marker-a'), [], 'the deleted key');
            check(api.enumerateKeys(0, '').indexOf(ids.rsa) < 0, 'the deleted RSA key');
            checkThrows(function () { api.getKeyLabel(0, ids.gost2001); }, '20', 'a deleted key');
            next();
        });
    }
]);
