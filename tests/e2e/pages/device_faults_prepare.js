// The device-fault flow's first page (device_faults.sh): what the sweep's operations work on, on
// the token the enrollment left. The root CA's certificate as a CA certificate, the issuing CA's as
// a second one that the sweep deletes, a label for the user's GOST R 34.10-2012 (256-bit) key,
// which the sweep reads, and a spare GOST R 34.10-2012 key pair that the sweep relabels and
// deletes; its id in spare.keyid. The shell then saves the token as the sweep's starting state.
logInStep();
step('Imported the CA certificates', function () {
    writeWorkFile('root.handle', api.importCertificate(0, readWorkFile('root.pem'), api.CERT_CATEGORY_CA));
    writeWorkFile('issuing.handle', api.importCertificate(0, readWorkFile('issuing.pem'), api.CERT_CATEGORY_CA));
});
step('Labelled the user\'s key', function () {
    api.setKeyLabel(0, readWorkFile('User-gost2012_256.keyid'), 'User key');
});
step('Generated the spare key pair', function () {
    var keyId = api.generateKeyPair(0, null, 'Spare', {publicKeyAlgorithm: KEY_KINDS.gost2012_256.algorithm});
    writeWorkFile('spare.keyid', keyId);
});
done();
