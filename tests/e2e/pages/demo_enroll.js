// The demo, first page: the token, the login, a key pair and its certificate request.
var NAME = 'Demo User';
step('Tokens connected', function () {
    var ids = api.enumerateDevices();
    check(ids.length > 0, 'a token is connected');
    return ids.length + ' (device ids ' + ids.join(', ') + ')';
});
step('Token 0', function () {
    return 'label "' + api.getDeviceLabel(0) + '", model "' + api.getDeviceModel(0) + '", serial ' +
        api.getDeviceInfo(0, api.TOKEN_INFO_SERIAL) + ', reader "' + api.getDeviceInfo(0, api.TOKEN_INFO_READER) +
        '", ' + api.getDeviceInfo(0, api.TOKEN_INFO_PIN_RETRIES_LEFT) + ' PIN attempts left';
});
step('Logged in with the user PIN', function () {
    api.login(0, USER_PIN);
    check(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), 'the token says it is logged in');
});
var keyId;
step('Generated a ' + KEY_KINDS.gost2012_256.name + ' key pair on the token', function () {
    keyId = api.generateKeyPair(0, null, NAME, {publicKeyAlgorithm: KEY_KINDS.gost2012_256.algorithm});
    writeWorkFile('demo.keyid', keyId);
    return 'key id ' + keyId.substring(0, 23) + '...';
});
step('Made a PKCS#10 request for CN=' + NAME + ', signed by that key', function () {
    var request = api.createPkcs10(0, keyId, [{rdn: 'commonName', value: NAME}], {keyUsage: ['digitalSignature']},
                                   {hashAlgorithm: KEY_KINDS.gost2012_256.hash});
    writeWorkFile('demo.csr', request);
    return 'demo.csr';
});
done();
