// Digests, raw signatures and derivation, each in both forms: digests compared with known
// values, the RSA signature of a hash compared with one made outside the token, derivation
// checked by both sides of a key agreement, and the errors of each.
var api = createPlugin(MIME_TYPE);
placeTestKeys(0);
checkEqual(api.enumerateDevices(), ['0'], 'devices');

// The digests of "abc".
var ABC = {
    gost94: 'b2:85:05:6d:bf:18:d7:39:2d:76:77:36:95:24:dd:14:74:74:59:ed:81:43:99:7e:16:3b:29:86:f9:2f:d4:2c',
    gost12_256: '4e:29:19:cf:13:7e:d4:1e:c4:fb:62:70:c6:18:26:cc:4f:ff:b6:60:34:1e:0a:f3:68:8c:d0:62:6d:23:b4:81',
    gost12_512: '28:15:6e:28:31:7d:a7:c9:8f:4f:e2:be:d6:b5:42:d0:da:b8:5b:b2:24:44:5f:ce:da:f7:5d:46:e2:6d:7e:b8:' +
                'd5:99:7f:3e:09:15:dd:6b:7f:0a:ab:08:d9:c8:be:b0:d8:c6:4b:ae:2a:b8:b3:c8:c6:bc:53:b3:bf:0d:b7:28'
};
// A SHA-256-sized hash and the test RSA key's PKCS#1 signature of it, made by openssl.
var HASH = '01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f:20';
var RSA_SIGNATURE =
    'a3:dc:a5:bb:5e:83:3d:4c:8f:90:2d:68:b7:dc:c3:de:86:45:8c:5c:ad:31:56:9b:34:4d:a7:ac:5c:09:77:fe:' +
    '7b:e8:f6:90:46:ad:13:85:4a:7f:e2:25:83:72:c2:dd:7f:90:fd:6d:54:b3:44:0e:37:4e:2c:2b:0b:c4:cb:3f:' +
    '8e:81:ed:b3:29:7b:5e:7c:bd:e6:c8:5f:31:31:03:b5:cb:01:9c:af:cb:5e:b7:44:6e:6c:04:65:e6:3d:0a:fa:' +
    '3f:d1:fc:51:62:19:ef:a6:04:16:63:3f:45:a6:98:5e:b3:a0:2c:fc:73:cb:13:11:24:38:fe:f5:9f:14:7c:13';
var GOST_SIGNATURE = /^([0-9a-f]{2}:){63}[0-9a-f]{2}$/;
var UKM = '01:02:03:04:05:06:07:08';

sequence([
    function (next) {
        // No login needed; on the token or in software, from text or from Base64.
        bothForms(api, [
            ['digest', [0, api.HASH_TYPE_GOST3411_94, 'abc', {}], ABC.gost94],
            ['digest', [0, api.HASH_TYPE_GOST3411_94, 'abc', {useHardwareHash: true}], ABC.gost94],
            ['digest', [0, api.HASH_TYPE_GOST3411_12_256, 'YWJj', {base64: true}], ABC.gost12_256],
            ['digest', [0, api.HASH_TYPE_GOST3411_12_512, 'abc', {useHardwareHash: 'yes'}], ABC.gost12_512],
        ], function () {
            failingCalls(api, [
                ['digest', [0, api.HASH_TYPE_SHA256, 'abc', {}], 2, BAD_PARAMS],
                ['digest', [0, 1, '', {}], 2, BAD_PARAMS],
                ['rawSign', [0, TEST_KEYS.gost.id, HASH, {}], 19, NOT_LOGGED_IN],
                // The hash code is checked before any device is used.
                ['rawSign', [7, TEST_KEYS.rsa.id, HASH, {hashAlgorithm: 3}], 2, BAD_PARAMS],
                ['derive', [0, TEST_KEYS.gost.id, '01:02', {}], 19, NOT_LOGGED_IN],
            ], next);
        });
    },
    function (next) {
        api.login(0, USER_PIN);
        bothForms(api, [['rawSign', [0, TEST_KEYS.rsa.id, HASH, {hashAlgorithm: api.HASH_TYPE_SHA256}],
                         RSA_SIGNATURE]], function () {
            var first = api.rawSign(0, TEST_KEYS.gost.id, ABC.gost94, {});
            check(GOST_SIGNATURE.test(first), 'a GOST signature: ' + first);
            queued(api, 'rawSign', [0, TEST_KEYS.gost.id, 'abc', {computeHash: true, useHardwareHash: true,
                                                                  hashAlgorithm: 1}], function (args) {
                check(GOST_SIGNATURE.test(args[0]) && args[0] !== first, 'a fresh GOST signature: ' + args[0]);
                failingCalls(api, [
                    ['rawSign', [0, TEST_KEYS.rsa.id, 'abc', {computeHash: true, hashAlgorithm: 32}], 29,
                     'Key is not permitted to be used in operation'],
                    ['rawSign', [0, TEST_KEYS.rsa.id, HASH, {}], 2, BAD_PARAMS],
                    ['rawSign', [0, TEST_KEYS.gost.id, '', {}], 2, BAD_PARAMS],
                    ['rawSign', [0, TEST_KEYS.gost.id, ABC.gost94, {hashAlgorithm: api.HASH_TYPE_SHA1}], 2, BAD_PARAMS],
                ], next);
            });
        });
    },
    function (next) {
        // Both sides of a key agreement derive the same value, with the default UKM or a given one.
        var other = api.generateKeyPair(0, null, '', {});
        var own = api.getPublicKeyValue(0, TEST_KEYS.gost.id, {}), peer = api.getPublicKeyValue(0, other, {});
        var shared = api.derive(0, TEST_KEYS.gost.id, peer, {});
        check(/^([0-9a-f]{2}:){31}[0-9a-f]{2}$/.test(shared), 'a 32-byte value: ' + shared);
        queued(api, 'derive', [0, other, own, null], function (args) {
            checkEqual(args, [shared], 'the other side, queued');
            var withUkm = api.derive(0, other, own, {ukm: UKM});
            check(withUkm !== shared, 'another UKM, another value');
            bothForms(api, [['derive', [0, TEST_KEYS.gost.id, peer, {ukm: UKM}], withUkm]], function () {
                failingCalls(api, [
                    ['derive', [0, other, own, {ukm: '01:02:03'}], 2, BAD_PARAMS],
                    ['derive', [0, other, own, {ukm: '00:00:00:00:00:00:00:00'}], 2, BAD_PARAMS],
                    ['derive', [0, '', own, {}], 2, BAD_PARAMS],
                    ['derive', [0, other, '', {}], 2, BAD_PARAMS],
                ], next);
            });
        });
    }
]);
