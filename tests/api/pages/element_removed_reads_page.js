// Once its element is removed, every read, call and write of its scripting objects raises "The
// plugin is invalid": the element itself, an object read from it and a method saved from it,
// whether the object is gone or kept alive by the page's wrapper.
var element = createPlugin(MIME_TYPE);
var codes = element.errorCodes, login = element.login;
checkEqual(codes.BAD_PARAMS, 2, 'an error code while the element lives');
checkEqual(destroyPlugin(element), 0, 'removal');

// [what, access]
var accesses = [
    ['version', function () { return element.version; }],
    ['a constant', function () { return element.HASH_TYPE_SHA1; }],
    ['the error codes', function () { return element.errorCodes; }],
    ['a saved error code object', function () { return codes.BAD_PARAMS; }],
    ['valid', function () { return element.valid; }],
    ['a call', function () { return element.login(0, USER_PIN); }],
    ['a saved method', function () { return login(0, USER_PIN); }],
    ['a write', function () { element.keep = 1; }],
    ['a write of a saved object', function () { codes.BAD_PARAMS = 3; }],
    ['its names', function () { return Object.keys(element); }],
    ['its text', function () { return String(element); }],
];
accesses.forEach(function (a) {
    checkThrows(a[1], 'The plugin is invalid', a[0]);
});
done();
