// Encryption both ways, authentication, raw signatures and derivation, with openssl on the other
// side: the page decrypts what openssl encrypted to the token's certificates (from-openssl-*.b64),
// encrypts to openssl's recipients (to-openssl-*.b64), answers a challenge (challenge.b64), signs
// hashes (raw-*.sig with raw-*.hash) and derives with openssl's peers (derived-*.hex).
var TEXT = readWorkFile('text.txt');
var UKM = '01:02:03:04:05:06:07:08';
logInStep();
function keyOf(kind) {
    return readWorkFile('User-' + kind + '.keyid');
}
// [message file, the kind of the token key that decrypts]
[['from-openssl-gost2012_256-gost89', 'gost2012_256'], ['from-openssl-gost2012_512-gost89', 'gost2012_512'],
 ['from-openssl-rsa-aes256', 'rsa'], ['from-openssl-rsa-des3', 'rsa']].forEach(function (c) {
    step('Decrypted ' + c[0] + ' with the token key', function () {
        checkEqual(api.cmsDecrypt(0, keyOf(c[1]), readWorkFile(c[0] + '.b64'), {}), TEXT, c[0]);
    });
});
// [message file, the recipient's certificate, cipher option]
[['to-openssl-gost', 'peer-gost2012_256.pem', {}],
 ['to-openssl-rsa-3des', 'peer-rsa.pem', {cipherAlgorithm: api.CIPHER_ALGORITHM_DES}],
 ['to-openssl-rsa-aes128', 'peer-rsa.pem', {cipherAlgorithm: api.CIPHER_ALGORITHM_AES128}],
 ['to-openssl-rsa-aes256', 'peer-rsa.pem', {cipherAlgorithm: api.CIPHER_ALGORITHM_AES256}]].forEach(function (c) {
    step('Encrypted the text to openssl\'s recipient: ' + c[0], function () {
        writeWorkFile(c[0] + '.b64', api.cmsEncrypt(0, '', [readWorkFile(c[1])], TEXT, c[2]));
    });
});
step('Answered the server\'s challenge', function () {
    writeWorkFile('challenge.b64', api.authenticate(0, certificateNamed('User-gost2012_256'), 'server-challenge-42'));
});
// [kind, hash of the text as the page gives it, rawSign options]
[['gost2012_256', function () { return api.digest(0, api.HASH_TYPE_GOST3411_12_256, TEXT, {}); }, {}],
 ['gost2012_512', function () { return api.digest(0, api.HASH_TYPE_GOST3411_12_512, TEXT, {useHardwareHash: true}); },
  {}],
 ['rsa', function () { return readWorkFile('text.sha256').trim(); }, {hashAlgorithm: api.HASH_TYPE_SHA256}]]
    .forEach(function (c) {
    step('Signed the hash of the text with the ' + KEY_KINDS[c[0]].name + ' key (rawSign)', function () {
        var hash = c[1]();
        writeWorkFile('raw-' + c[0] + '.hash', hash);
        writeWorkFile('raw-' + c[0] + '.sig', api.rawSign(0, keyOf(c[0]), hash, c[2]));
    });
});
['gost2012_256', 'gost2012_512'].forEach(function (kind) {
    step('Derived a key with openssl\'s ' + KEY_KINDS[kind].name + ' peer', function () {
        var derived = api.derive(0, keyOf(kind), readWorkFile('peer-' + kind + '.value').trim(), {ukm: UKM});
        writeWorkFile('derived-' + kind + '.hex', derived);
    });
});
done();
