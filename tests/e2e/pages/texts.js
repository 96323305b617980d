// Texts beyond ASCII, written in the page as a site writes them: data hashed by the token and in
// software (digests.list: "<name> <hash> <token|software> <digest>", checked against openssl's
// digests of the UTF-8 bytes), a key's marker and label read back, and a request whose subject
// holds such a text (texts.csr). Run again once the CA has issued texts.pem, the page imports the
// certificate and reads the subject back.
var TEXTS = {
    cyrillic: 'Подпись документа №42',
    cjk: '签名文件 認証',
    emoji: 'Ключ 🔑 签名 😀 ok',
};
var HASHES = {gost94: api.HASH_TYPE_GOST3411_94, gost12_256: api.HASH_TYPE_GOST3411_12_256,
              gost12_512: api.HASH_TYPE_GOST3411_12_512};
var MARKER = 'Маркер 😀', LABEL = 'Метка 签名 🔑', SUBJECT = 'Пользователь 签名 😀';

function firstRun() {
    var lines = [];
    Object.keys(TEXTS).forEach(function (name) {
        step('Hashed the ' + name + ' text', function () {
            Object.keys(HASHES).forEach(function (hash) {
                [false, true].forEach(function (onToken) {
                    var digest = api.digest(0, HASHES[hash], TEXTS[name], {useHardwareHash: onToken});
                    lines.push([name, hash, onToken ? 'token' : 'software', digest].join(' '));
                });
            });
            return TEXTS[name] + ', three hashes, on the token and in software';
        });
    });
    writeWorkFile('digests.list', lines.join('\n') + '\n');
    var keyId;
    step('Made a key with a marker and a label beyond ASCII', function () {
        keyId = api.generateKeyPair(0, null, MARKER,
                                    {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256});
        api.setKeyLabel(0, keyId, LABEL);
        checkEqual(api.getKeyLabel(0, keyId), LABEL, 'the label read back');
        checkEqual(api.enumerateKeys(0, MARKER), [keyId], 'the keys with the marker');
        checkEqual(api.enumerateKeys(0, 'Маркер'), [], 'the keys with part of the marker');
        return 'marker "' + MARKER + '", label "' + LABEL + '"';
    });
    writeWorkFile('texts.keyid', keyId);
    step('Wrote a request for "' + SUBJECT + '"', function () {
        writeWorkFile('texts.csr', api.createPkcs10(0, keyId, [{rdn: 'commonName', value: SUBJECT}],
                                                    {keyUsage: ['digitalSignature']},
                                                    {hashAlgorithm: api.HASH_TYPE_GOST3411_12_256}));
    });
}

function secondRun(issued) {
    step('Imported the certificate issued for the request', function () {
        var handle = api.importCertificate(0, issued, api.CERT_CATEGORY_USER);
        var subject = api.parseCertificate(0, handle).subject;
        checkEqual(subject, [{rdn: 'commonName', value: SUBJECT}], 'the subject');
        checkEqual(api.getKeyLabel(0, api.getKeyByCertificate(0, handle)), LABEL, 'its key\'s label');
        return 'its subject reads "' + subject[0].value + '"';
    });
}

logInStep();
var issued = null;
try {
    issued = readWorkFile('texts.pem');
} catch (e) {
    // Not issued yet: the first run.
}
if (issued === null)
    firstRun();
else
    secondRun(issued);
done();
