// Enrollment, first page: a key pair of each kind named in the file "kinds", and a request for
// each, User-<kind>.csr, signed by its key; the key ids in User-<kind>.keyid.
var kinds = readWorkFile('kinds').trim().split(' ');
logInStep();
kinds.forEach(function (kind) {
    step('Generated the ' + KEY_KINDS[kind].name + ' key pair and its request', function () {
        var keyId = enrollKey(kind, 'User-' + kind);
        writeWorkFile('User-' + kind + '.keyid', keyId);
        checkEqual(api.getKeyInfo(0, keyId, api.KEY_INFO_ALGORITHM), KEY_KINDS[kind].algorithm, 'the key algorithm');
        return keyId.substring(0, 11) + '...';
    });
});
done();
