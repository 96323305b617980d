// The demo, second page: the issued certificate on the token, a signature and its check.
var TEXT = 'Hello from the Kalvern plug-in demo';
var certId;
step('Logged in again (a new browser process)', function () {
    api.login(0, USER_PIN);
});
step('Imported the issued certificate', function () {
    certId = api.importCertificate(0, readWorkFile('demo.pem'), api.CERT_CATEGORY_USER);
    return 'handle ' + certId.substring(0, 23) + '...';
});
step('Read it back', function () {
    var info = api.parseCertificate(0, certId);
    return 'subject CN=' + info.subject[0].value + ', issuer CN=' + info.issuer[0].value + ', serial ' +
        info.serialNumber + ', valid until ' + info.validNotAfter;
});
step('Found its key on the token', function () {
    checkEqual(api.getKeyByCertificate(0, certId), readWorkFile('demo.keyid'), 'the key of the certificate');
    return 'the key pair generated before';
});
var signature;
step('Signed the text "' + TEXT + '"', function () {
    signature = api.sign(0, certId, TEXT, api.DATA_FORMAT_PLAIN, {addSignTime: true});
    writeWorkFile('demo.txt', TEXT);
    writeWorkFile('demo.p7s.b64', signature);
    return Duktape.dec('base64', signature.replace(/\s/g, '')).length + ' bytes of CMS SignedData';
});
step('Verified the signature in the page', function () {
    var ca = readWorkFile('demo-ca.pem');
    check(api.verify(0, signature, {CA: [ca]}) === true, 'the signature verifies');
    return 'valid, and the certificate chains to CN=' + api.parseCertificateFromString(ca).subject[0].value;
});
done();
