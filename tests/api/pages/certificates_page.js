// Certificate and request methods, each in both forms: import under each category, listing,
// reading, parsing, the key of a certificate, deletion and certificate requests, with the test
// key pairs and certificates of token_fixture.js on the token.
var api = createPlugin(MIME_TYPE);
placeTestKeys(0);
checkEqual(api.enumerateDevices(), ['0'], 'devices');
var HANDLE = /^([0-9a-f]{2}:){19}[0-9a-f]{2}$/;
var UNKNOWN = '00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33';
var handles = {};

// The certificate object of each test certificate, without its printed text.
function name(cn) {
    return [{rdn: 'commonName', value: cn}, {rdn: 'organizationName', value: 'Kalvern Tests'},
            {rdn: 'countryName', value: 'RU'}];
}
var parsed = {
    gost: {
        extensions: {certificatePolicies: ['KC1'], extKeyUsage: ['clientAuth', 'emailProtection'],
                     keyUsage: ['digitalSignature', 'nonRepudiation', 'keyEncipherment'],
                     subjectSignTool: 'Kalvern Tool'},
        issuer: name('Kalvern Test CA'), serialNumber: '10:02', subject: name('Kalvern Test User GOST'),
        validNotAfter: '2049-12-31T23:59:59Z', validNotBefore: '2024-01-01T00:00:00Z'
    },
    // No extension of the four: no "extensions" key at all.
    rsa: {
        issuer: name('Kalvern Test CA'), serialNumber: '10:03', subject: name('Kalvern Test User RSA'),
        validNotAfter: '2049-12-31T23:59:59Z', validNotBefore: '2024-01-01T00:00:00Z'
    }
};
function withoutText(object) {
    check(/^Certificate:\n/.test(object.text), 'the printed certificate');
    delete object.text;
    return object;
}

sequence([
    function (next) {
        checkEqual(api.enumerateCertificates(0, api.CERT_CATEGORY_USER), [], 'no certificates, without login');
        failingCalls(api, [
            // The login comes before the text and the category are looked at.
            ['importCertificate', [0, 'garbage', 9], 19, NOT_LOGGED_IN],
            ['deleteCertificate', [0, 'zz'], 19, NOT_LOGGED_IN],
            // Handles and selectors come before the device.
            ['getCertificate', [7, ''], 2, BAD_PARAMS],
            ['getCertificateInfo', [7, UNKNOWN, 1], 2, BAD_PARAMS],
            ['parseCertificateFromString', [''], 2, BAD_PARAMS],
        ], next);
    },
    function (next) {
        api.login(0, USER_PIN);
        handles.gost = api.importCertificate(0, TEST_CERTIFICATES.gost, api.CERT_CATEGORY_USER);
        check(HANDLE.test(handles.gost), 'a handle: ' + handles.gost);
        // Bare Base64 of the DER; unspecified becomes user, since the token holds the key.
        var bare = TEST_CERTIFICATES.rsa.replace(/-----[^-]*-----|\n/g, '');
        queued(api, 'importCertificate', [0, bare, api.CERT_CATEGORY_UNSPEC], function (args) {
            handles.rsa = args[0];
            queued(api, 'importCertificate', [0, TEST_CERTIFICATES.ca, api.CERT_CATEGORY_CA], function (args) {
                handles.ca = args[0];
                next();
            });
        });
    },
    function (next) {
        failingCalls(api, [
            ['importCertificate', [0, TEST_CERTIFICATES.gost, api.CERT_CATEGORY_OTHER], 6,
             'Certificate already exists'],
            ['importCertificate', [0, TEST_CERTIFICATES.ca, api.CERT_CATEGORY_USER], 6, 'Certificate already exists'],
            ['importCertificate', [0, '!!!', api.CERT_CATEGORY_OTHER], 32, 'Error while decoding base64'],
        ], function () {
            api.deleteCertificate(0, handles.ca);
            failingCalls(api, [
                ['importCertificate', [0, TEST_CERTIFICATES.ca, 4], 5, 'Wrong certificate category'],
                ['importCertificate', [0, TEST_CERTIFICATES.ca, api.CERT_CATEGORY_USER], 20, 'No key has been found'],
            ], function () {
                handles.ca = api.importCertificate(0, TEST_CERTIFICATES.ca, api.CERT_CATEGORY_CA);
                next();
            });
        });
    },
    function (next) {
        bothForms(api, [
            ['enumerateCertificates', [0, api.CERT_CATEGORY_USER], [handles.gost, handles.rsa].sort()],
            ['enumerateCertificates', [0, api.CERT_CATEGORY_CA], [handles.ca]],
            ['enumerateCertificates', [0, api.CERT_CATEGORY_OTHER], []],
            ['getCertificate', [0, handles.gost], TEST_CERTIFICATES.gost],
            ['getCertificate', [0, handles.ca], TEST_CERTIFICATES.ca],
            ['getCertificateInfo', [0, handles.gost, api.CERT_INFO_SERIAL_NUMBER], '10:02'],
            ['getCertificateInfo', [0, handles.rsa, 0], '10:03'],
            ['getKeyByCertificate', [0, handles.gost], TEST_KEYS.gost.id],
            ['getKeyByCertificate', [0, handles.rsa], TEST_KEYS.rsa.id],
        ], next);
    },
    function (next) {
        checkEqual(withoutText(api.parseCertificate(0, handles.gost)), parsed.gost, 'parseCertificate');
        checkEqual(withoutText(api.parseCertificateFromString(TEST_CERTIFICATES.rsa)), parsed.rsa,
                   'parseCertificateFromString');
        queued(api, 'parseCertificate', [0, handles.rsa], function (args) {
            checkEqual(withoutText(args[0]), parsed.rsa, 'parseCertificate, queued');
            var bare = TEST_CERTIFICATES.gost.replace(/-----[^-]*-----|\n/g, '');
            queued(api, 'parseCertificateFromString', [bare], function (args) {
                checkEqual(withoutText(args[0]), parsed.gost, 'parseCertificateFromString, queued');
                failingCalls(api, [
                    ['getCertificate', [0, UNKNOWN], 22, 'No certificate has been found'],
                    ['getCertificate', [0, '01:02'], 2, BAD_PARAMS],
                    ['getKeyByCertificate', [0, handles.ca], 20, null],
                    ['getKeyByCertificate', [0, UNKNOWN], 22, 'No certificate has been found'],
                    ['getKeyByCertificate', [0, ''], 2, BAD_PARAMS],
                    ['parseCertificate', [0, ''], 2, BAD_PARAMS],
                ], next);
            });
        });
    },
    function (next) {
        // Requests signed by a token key; the boolean options are the older form.
        var subject = [{rdn: 'CN', value: 'Request'}, {rdn: '2.5.4.10', value: 'Kalvern Tests'}];
        var request = api.createPkcs10(0, TEST_KEYS.gost.id, subject, {keyUsage: ['digitalSignature']},
                                       {hashAlgorithm: api.HASH_TYPE_GOST3411_94, subjectSignTool: 'Tool'});
        check(/^-----BEGIN CERTIFICATE REQUEST-----\n/.test(request), 'a request');
        check(derHex(request).indexOf(textHex('Tool')) >= 0, 'the signing tool in the request');
        check(/^-----BEGIN CERTIFICATE REQUEST-----\n/.test(api.createPkcs10(0, TEST_KEYS.gost.id, subject, {}, true)),
              'a request of the older form');
        // The subject's objects are read when the task runs: a change made after queueing counts.
        queued(api, 'createPkcs10', [0, TEST_KEYS.rsa.id, subject, {},
                                     {hashAlgorithm: api.HASH_TYPE_SHA256}], function (args) {
            check(derHex(args[0]).indexOf(textHex('Changed')) >= 0, 'the subject as changed after queueing');
            failingCalls(api, [
                ['createPkcs10', [0, TEST_KEYS.gost.id, subject, {}, {}], 2, BAD_PARAMS],
                ['createPkcs10', [0, TEST_KEYS.rsa.id, subject, {}, {hashAlgorithm: 1}], 2, BAD_PARAMS],
            ], next);
        });
        subject[0].value = 'Changed';
    },
    function (next) {
        failingCalls(api, [
            ['deleteCertificate', [0, '01:02'], 2, BAD_PARAMS],
            ['deleteCertificate', [0, UNKNOWN], 22, 'No certificate has been found'],
        ], function () {
            checkEqual(api.deleteCertificate(0, handles.rsa), undefined, 'deleteCertificate');
            queued(api, 'deleteCertificate', [0, handles.ca], function (args) {
                checkEqual(args, [], 'deleteCertificate passes no result');
                checkEqual(api.enumerateCertificates(0, 1).concat(api.enumerateCertificates(0, 2)), [handles.gost],
                           'the certificates left');
                next();
            });
        });
    },
    function (next) {
        // Reading needs no login; the key of a certificate does.
        api.logout(0);
        checkEqual(withoutText(api.parseCertificate(0, handles.gost)), parsed.gost, 'parsed without login');
        checkEqual(api.getCertificate(0, handles.gost), TEST_CERTIFICATES.gost, 'read without login');
        failsBothWays(api, 'getKeyByCertificate', [0, handles.gost], 19, NOT_LOGGED_IN, next);
    }
]);
