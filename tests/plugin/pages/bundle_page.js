// The bundle in the browser: the identity the image gives through its entry points, the MIME
// type read from Info.plist, two elements with their error codes objects, and the software token
// driven mid-page.
var mimeType = 'application/x-kalvern-pki';
checkEqual(pluginInfo(mimeType), {
    name: 'Tesmond',
    description: 'Tesmond',
    mimeDescription: 'application/x-kalvern-pki::Tesmond;',
    mimeTypes: [mimeType]
}, 'identity');
checkEqual(pluginInfo('application/x-other').description, '', 'description of another type');
checkThrows(function () { createPlugin('application/x-other'); }, 'no plug-in for application/x-other',
            'a type the bundle does not register');

var first = createPlugin(mimeType);
var second = createPlugin(mimeType);
checkEqual([first.version, second.version], ['4.0.5.0', '4.0.5.0'], 'versions');
first.version = '1';
checkEqual(first.version, '4.0.5.0', 'version after an assignment');

var codes = first.errorCodes;
check(first.errorCodes === codes, 'one page object for the error codes object');
check(second.errorCodes !== codes, 'an error codes object per element');
checkEqual([codes.BAD_PARAMS, codes.PIN_INCORRECT, codes.X509_CERT_HAS_EXPIRED, codes.CANT_HARDWARE_VERIFY_CMS,
            codes.DECRYPT_UNSUCCESSFUL, codes.STATE_UNSAVEBLE, codes.DIDNOT_FIND_SESSION],
           [2, 17, 45, 166, 167, 152, 136], 'named codes');
codes.PIN_INCORRECT = 5;
codes.MY_CODE = 1;
checkEqual(codes.PIN_INCORRECT, 17, 'an assignment leaves a code');
checkEqual(codes.MY_CODE, undefined, 'script adds no names');
checkThrows(function () { codes.setAttribute('PIN_INCORRECT', 5); }, 'Cannot set read-only property PIN_INCORRECT',
            'setAttribute');
var names = Object.keys(codes).filter(function (name) { return /^[A-Z]/.test(name); });
checkEqual(names.length, 153, 'published codes');
checkEqual(names.filter(function (name) { return codes[name] === 1 || codes[name] === 11; }), [],
           'codes without a name');

// The token changes under the page: a removal and an insertion.
checkEqual(softToken('readers'), '0 1 1 Kalvern Lum Reader 0\n', 'the reader with its token');
softToken('remove', '0');
checkEqual(softToken('readers'), '0 1 0 Kalvern Lum Reader 0\n', 'the token removed');
softToken('insert', '0', 'label=Second');
check(/label=Second/.test(softToken('token', '0')), 'the new token');
checkThrows(function () { softToken('remove', '7'); }, 'softToken remove: no slot 7', 'a failing command');

checkEqual(destroyPlugin(first), 0, 'destroy the first element');
checkEqual(second.errorCodes.PIN_LOCKED, 18, 'the second element outlives the first');
checkEqual(destroyPlugin(second), 0, 'destroy the second element');

// The module unloaded (the registry goes) and loaded again: a new element makes a new registry.
restartPlugin();
checkEqual(createPlugin(mimeType).errorCodes.PIN_INCORRECT, 17, 'an element after a restart');
done();
