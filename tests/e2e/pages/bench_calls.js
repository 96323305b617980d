// The benchmark's page side: `calls` synchronous calls of sign, verify, digest and rawSign on the
// token's GOST key, each timed and with the browser process's resident memory before and after. Writes "<method> <microseconds per call> <growth in kB>"
// lines to bench.page; the data are those of the direct side (direct_openssl.cpp).
var TEXT = 'The quick brown fox jumps over the lazy dog';
var calls = Number(readWorkFile('bench.calls'));
var certId, keyId, signature, ca = readWorkFile('bench-ca.pem'), hash;
logInStep();
step('Imported the certificate', function () {
    certId = importIssued('Bench-User');
    keyId = api.getKeyByCertificate(0, certId);
    writeWorkFile('bench.handle', certId);
});
var methods = [
    ['sign', function () { signature = api.sign(0, certId, TEXT, api.DATA_FORMAT_PLAIN, {}); }],
    ['verify', function () { check(api.verify(0, signature, {CA: [ca]}), 'the signature verifies'); }],
    ['digest', function () { hash = api.digest(0, api.HASH_TYPE_GOST3411_12_256, TEXT, {}); }],
    ['rawSign', function () { api.rawSign(0, keyId, hash, {}); }],
];
var lines = [];
methods.forEach(function (m) {
    step(calls + ' calls of ' + m[0], function () {
        for (var i = 0; i < 10; ++i) m[1]();
        var before = processMemory(), start = Date.now();
        for (var n = 0; n < calls; ++n) m[1]();
        var spent = Date.now() - start, growth = processMemory() - before;
        lines.push(m[0] + ' ' + (spent * 1000 / calls).toFixed(1) + ' ' + growth);
        return (spent / calls).toFixed(3) + ' ms a call, resident memory ' + (growth >= 0 ? '+' : '') + growth + ' kB';
    });
});
writeWorkFile('bench.page', lines.join('\n') + '\n');
done();
