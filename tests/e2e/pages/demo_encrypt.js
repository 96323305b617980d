// The demo, last page: encryption to the certificate, decryption and a hash on the token.
var TEXT = readWorkFile('demo.txt');
step('Logged in again (a new browser process)', function () {
    api.login(0, USER_PIN);
});
step('Encrypted the text to the certificate and decrypted it with the token key', function () {
    var certId = certificateNamed('Demo User');
    var message = api.cmsEncrypt(0, '', api.getCertificate(0, certId), TEXT, {});
    var text = api.cmsDecrypt(0, api.getKeyByCertificate(0, certId), message, {});
    checkEqual(text, TEXT, 'the decrypted text');
    return 'got "' + text + '" back';
});
step('Hashed the text on the token (GOST R 34.11-2012, 256-bit)', function () {
    var hash = api.digest(0, api.HASH_TYPE_GOST3411_12_256, TEXT, {useHardwareHash: true});
    writeWorkFile('demo.hash', hash);
    return hash.substring(0, 23) + '...';
});
done();
