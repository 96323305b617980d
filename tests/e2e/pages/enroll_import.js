// Enrollment, second page: each certificate the openssl CA issued, User-<kind>.pem, imported,
// listed, parsed and matched with its key; openssl's view of it (serial, SHA-1 of the DER) in
// User-<kind>.serial and User-<kind>.sha1.
var kinds = readWorkFile('kinds').trim().split(' ');
logInStep();
kinds.forEach(function (kind) {
    var name = 'User-' + kind;
    step('Imported, listed and parsed the certificate of ' + name, function () {
        var handle = importIssued(name);
        // The handle is the SHA-1 of the certificate's DER.
        checkEqual(handle.replace(/:/g, ''), readWorkFile(name + '.sha1').trim(), 'the handle');
        check(api.enumerateCertificates(0, api.CERT_CATEGORY_USER).indexOf(handle) >= 0, 'listed as a user certificate');
        var info = api.parseCertificate(0, handle);
        checkEqual(info.subject, [{rdn: 'commonName', value: name}], 'the subject');
        checkEqual(info.issuer, [{rdn: 'commonName', value: 'E2E Issuing CA'}], 'the issuer');
        checkEqual(info.serialNumber.replace(/:/g, ''), readWorkFile(name + '.serial').trim(), 'the serial number');
        checkEqual(api.getCertificateInfo(0, handle, api.CERT_INFO_SERIAL_NUMBER), info.serialNumber, 'the serial');
        checkEqual(api.getKeyByCertificate(0, handle), readWorkFile(name + '.keyid'), 'the key of the certificate');
        return 'serial ' + info.serialNumber + ', key found';
    });
});
done();
