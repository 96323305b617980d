// Helpers of the end-to-end pages and the demo, loaded after the browser's page helpers. The
// pages run with a work folder (readWorkFile, writeWorkFile) shared with the openssl steps.
var MIME_TYPE = 'application/x-kalvern-pki';
var USER_PIN = '12345678', ADMIN_PIN = '87654321';
var api = createPlugin(MIME_TYPE);
// A page looks for the tokens first, as a site's page does in every browser process.
api.enumerateDevices();

// The name of an error code, from the plug-in's errorCodes object.
function errorName(code) {
    var names = Object.keys(api.errorCodes);
    for (var i = 0; i < names.length; ++i)
        if (api.errorCodes[names[i]] === code) return names[i];
    return 'no published name';
}

// A failed call says which step failed and names its error code.
function explain(what, e) {
    var code = Number(e.message);
    return new Error(what + ' failed: ' + (isNaN(code) ? e.message : 'error ' + code + ' (' + errorName(code) + ')'));
}

// Runs a step of the page and prints what it did: `f` returns the text printed after the step's
// title, or nothing.
function step(what, f) {
    var said;
    try {
        said = f();
    } catch (e) {
        throw explain(what, e);
    }
    print('  page:    ' + what + (said === undefined ? '' : ': ' + said));
}

// The step that logs the token's user in, with which most pages start.
function logInStep() {
    step('Logged in', function () {
        api.login(0, USER_PIN);
    });
}

// The error code a call raises; fails when it raises none.
function errorOf(what, f) {
    try {
        f();
    } catch (e) {
        var code = Number(e.message);
        check(!isNaN(code), what + ': a coded error, not "' + e.message + '"');
        return code;
    }
    throw new Error(what + ': no error');
}

// The key kinds of the token: generation options, the request's hash and the name users know.
var KEY_KINDS = {
    gost2001: {algorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2001, hash: api.HASH_TYPE_GOST3411_94,
               name: 'GOST R 34.10-2001'},
    gost2012_256: {algorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, hash: api.HASH_TYPE_GOST3411_12_256,
                   name: 'GOST R 34.10-2012 (256-bit)'},
    gost2012_512: {algorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, hash: api.HASH_TYPE_GOST3411_12_512,
                   name: 'GOST R 34.10-2012 (512-bit)'},
    rsa: {algorithm: api.PUBLIC_KEY_ALGORITHM_RSA, hash: api.HASH_TYPE_SHA256, name: 'RSA 2048'}
};

// Generates a key pair of the kind with the marker and writes a request for it, signed by the
// key, to <name>.csr; gives the key id.
function enrollKey(kind, name) {
    var k = KEY_KINDS[kind];
    var keyId = api.generateKeyPair(0, null, name, {publicKeyAlgorithm: k.algorithm});
    var request = api.createPkcs10(0, keyId, [{rdn: 'commonName', value: name}], {keyUsage: ['digitalSignature']},
                                   {hashAlgorithm: k.hash});
    writeWorkFile(name + '.csr', request);
    return keyId;
}

// Imports <name>.pem as the user's certificate; gives its handle.
function importIssued(name) {
    return api.importCertificate(0, readWorkFile(name + '.pem'), api.CERT_CATEGORY_USER);
}

// The handle of the token's user certificate whose subject common name is the name.
function certificateNamed(name) {
    var handles = api.enumerateCertificates(0, api.CERT_CATEGORY_USER);
    for (var i = 0; i < handles.length; ++i) {
        var subject = api.parseCertificate(0, handles[i]).subject;
        for (var j = 0; j < subject.length; ++j)
            if (subject[j].value === name) return handles[i];
    }
    throw new Error('no certificate of ' + name + ' on the token');
}
