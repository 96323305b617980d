// Signing: messages the page signs with the token's GOST and RSA keys, each written to
// <case>.b64 for openssl cms -verify; the list of cases, "<case> attached|detached <signers>", to
// signed.list. The text signed is in text.txt.
var TEXT = 'Signed by the Kalvern plug-in, checked by openssl';
var gost, rsa, attached;
step('Logged in', function () {
    api.login(0, USER_PIN);
    gost = certificateNamed('User-gost2012_256');
    rsa = certificateNamed('User-rsa');
    writeWorkFile('text.txt', TEXT);
});
// [case, certificate, data, data format, options, detached, signers]
var cases = [
    ['attached-gost', function () { return gost; }, TEXT, api.DATA_FORMAT_PLAIN, {}, false, 1],
    ['attached-gost-token-hash', function () { return gost; }, TEXT, api.DATA_FORMAT_PLAIN,
     {useHardwareHash: true, addSignTime: true}, false, 1],
    ['attached-rsa-base64', function () { return rsa; }, Duktape.enc('base64', TEXT), api.DATA_FORMAT_BASE64,
     {rsaHashAlgorithm: api.HASH_TYPE_SHA256, addSignTime: true}, false, 1],
    ['detached-gost', function () { return gost; }, TEXT, api.DATA_FORMAT_PLAIN, {detached: true}, true, 1],
    ['detached-gost-hash', function () { return gost; }, function () {
        return api.digest(0, api.HASH_TYPE_GOST3411_12_256, TEXT, {});
    }, api.DATA_FORMAT_HASH, {detached: true}, true, 1],
    ['cosigned-gost-rsa', function () { return rsa; }, '', api.DATA_FORMAT_PLAIN, function () {
        return {CMS: attached, rsaHashAlgorithm: api.HASH_TYPE_SHA512};
    }, false, 2],
];
var list = [];
cases.forEach(function (c) {
    step('Signed ' + c[0], function () {
        var data = typeof c[2] === 'function' ? c[2]() : c[2];
        var options = typeof c[4] === 'function' ? c[4]() : c[4];
        var message = api.sign(0, c[1](), data, c[3], options);
        if (c[0] === 'attached-gost') attached = message;
        writeWorkFile(c[0] + '.b64', message);
        list.push(c[0] + ' ' + (c[5] ? 'detached' : 'attached') + ' ' + c[6]);
    });
});
writeWorkFile('signed.list', list.join('\n') + '\n');
done();
