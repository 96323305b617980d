// Encryption and decryption, each in both forms: EnvelopedData for the test certificates, whose
// keys on the token decrypt it again; the cipher of each code for RSA recipients; the recipients
// array of a queued call read when the task runs; and the errors of each.
var api = createPlugin(MIME_TYPE);
placeTestKeys(0);
checkEqual(api.enumerateDevices(), ['0'], 'devices');

// The content-encryption algorithm of each cipher code for RSA recipients: its DER object identifier.
var RSA_CIPHERS = [
    [api.CIPHER_ALGORITHM_DES, '06082a864886f70d0307'],           // DES-EDE3-CBC
    [api.CIPHER_ALGORITHM_3DES, '06052b0e030207'],                // DES-CBC
    [api.CIPHER_ALGORITHM_AES128, '0609608648016503040102'],      // AES-128-CBC
    [api.CIPHER_ALGORITHM_AES192, '0609608648016503040116'],      // AES-192-CBC
    [api.CIPHER_ALGORITHM_AES256, '060960864801650304012a'],      // AES-256-CBC
];
var GOST28147_CFB = '06062a8503020215';

sequence([
    function (next) {
        api.login(0, USER_PIN);
        var i = 0;
        (function nextCipher() {
            if (i === RSA_CIPHERS.length) return next();
            var row = RSA_CIPHERS[i++], what = 'cipher ' + row[0];
            // Even rows encrypt at once and decrypt queued, odd ones the other way round.
            var options = {cipherAlgorithm: row[0]};
            function decrypt(cms) {
                check(derHex(cms).indexOf(row[1]) >= 0, what + ': the cipher');
                if (i % 2) {
                    queued(api, 'cmsDecrypt', [0, TEST_KEYS.rsa.id, cms, {}], function (args) {
                        checkEqual(args, ['secret ' + row[0]], what + ': decrypted, queued');
                        nextCipher();
                    });
                } else {
                    checkEqual(api.cmsDecrypt(0, TEST_KEYS.rsa.id, cms, null), 'secret ' + row[0], what + ': decrypted');
                    nextCipher();
                }
            }
            var args = [0, '', [TEST_CERTIFICATES.rsa], 'secret ' + row[0], options];
            if (i % 2) decrypt(api.cmsEncrypt.apply(api, args));
            else queued(api, 'cmsEncrypt', args, function (result) { decrypt(result[0]); });
        })();
    },
    function (next) {
        // GOST recipients: GOST 28147-89 always; data given as Base64.
        var cms = api.cmsEncrypt(0, '', TEST_CERTIFICATES.gost, 'c2VjcmV0', {base64: true});
        check(derHex(cms).indexOf(GOST28147_CFB) >= 0, 'GOST 28147-89');
        checkEqual(api.cmsDecrypt(0, TEST_KEYS.gost.id, cms, {}), 'secret', 'decrypted by the GOST key');
        // The recipients array of a queued call is read when the task runs: a change made after
        // queueing counts.
        var recipients = [TEST_CERTIFICATES.gost];
        queued(api, 'cmsEncrypt', [0, '', recipients, 'later', {cipherAlgorithm: api.CIPHER_ALGORITHM_AES128}],
               function (args) {
                   checkEqual(api.cmsDecrypt(0, TEST_KEYS.rsa.id, args[0], {}), 'later', 'for the changed recipient');
                   next();
               });
        recipients[0] = TEST_CERTIFICATES.rsa;
    },
    function (next) {
        var rsaCms = api.cmsEncrypt(0, '', TEST_CERTIFICATES.rsa, 'x', {cipherAlgorithm: 16});
        failingCalls(api, [
            ['cmsEncrypt', [0, 'reserved', TEST_CERTIFICATES.gost, 'x', {}], 2, BAD_PARAMS],
            ['cmsEncrypt', [0, '', TEST_CERTIFICATES.gost, '', {}], 2, BAD_PARAMS],
            ['cmsEncrypt', [0, '', TEST_CERTIFICATES.rsa, 'x', {cipherAlgorithm: 64}], 2, BAD_PARAMS],
            ['cmsEncrypt', [0, '', TEST_CERTIFICATES.rsa, 'x', {cipherAlgorithm: api.CIPHER_ALGORITHM_GOST28147}], 2,
             BAD_PARAMS],
            ['cmsEncrypt', [0, '', TEST_CERTIFICATES.gost, 'x', {cipherAlgorithm: 1}], 2, BAD_PARAMS],
            ['cmsEncrypt', [0, '', [TEST_CERTIFICATES.rsa, TEST_CERTIFICATES.gost], 'x', {cipherAlgorithm: 1}], 2,
             BAD_PARAMS],
            ['cmsDecrypt', [0, TEST_KEYS.rsa.id, '', {}], 2, BAD_PARAMS],
            // The recipients in their position cannot be left out: a required parameter follows.
        ], function () {
            checkThrows(function () { api.cmsEncrypt(0, ''); }, 'Error: Argument 4 is not optional.', 'no recipients');
            api.logout(0);
            failsBothWays(api, 'cmsDecrypt', [0, TEST_KEYS.rsa.id, rsaCms, {}], 19, NOT_LOGGED_IN, next);
        });
    }
]);
