// Verification of messages openssl made (cms -sign) with signers under the issuing CA, one of them
// revoked by the CA's revocation list: good.b64 and revoked.b64 attached, good-detached.b64
// detached over text.txt; the signers' certificates carry the issuing CA's.
var TEXT = readWorkFile('text.txt');
var root = readWorkFile('root.pem'), issuing = readWorkFile('issuing.pem');
var crl = readWorkFile('issuing.crl'), rootCrl = readWorkFile('root.crl');
var REVOKED = api.errorCodes.X509_CERT_REVOKED;
// [what, message, options, verdict: true, false or the error code]
var cases = [
    ['attached, chain to the root', 'good', {CA: [root]}, true],
    ['attached, chain and revocation lists', 'good', {CA: [root], CRL: [crl, rootCrl]}, true],
    ['attached, revoked signer without the list', 'revoked', {CA: [root]}, true],
    ['attached, revoked signer with the list', 'revoked', {CA: [root], CRL: [crl, rootCrl]}, REVOKED],
    ['attached, signature only', 'revoked', {verifyCertificate: false}, true],
    ['detached, the signed text', 'good-detached', {CA: [root, issuing], data: TEXT}, true],
    ['detached, the text in Base64', 'good-detached', {CA: [root], data: Duktape.enc('base64', TEXT), base64: true},
     true],
    ['detached, another text', 'good-detached', {CA: [root], data: TEXT + '!'}, false],
];
logInStep();
cases.forEach(function (c) {
    step('Verified the message openssl made: ' + c[0], function () {
        var message = readWorkFile(c[1] + '.b64');
        if (typeof c[3] === 'boolean') {
            checkEqual(api.verify(0, message, c[2]), c[3], c[0]);
            return c[3] ? 'valid' : 'not valid';
        }
        checkEqual(errorOf(c[0], function () { api.verify(0, message, c[2]); }), c[3], c[0]);
        return 'error ' + c[3] + ' (' + errorName(c[3]) + ')';
    });
});
done();
