// The scripting object without token work: its properties, the framework's built-ins, the
// methods in registration order, the constants (values, forms and order) and the error codes
// object.
var api = createPlugin('application/x-kalvern-pki');

checkEqual(api.version, '4.0.5.0', 'version');
api.version = '1.0';
checkEqual(api.version, '4.0.5.0', 'version after an assignment');
checkEqual([api.valid, api.value, api.toString()],
           [true, '<JSAPI-Auto Javascript Object>', '<JSAPI-Auto Javascript Object>'], 'built-ins');

var codes = api.errorCodes;
check(api.errorCodes === codes, 'one page object for the error codes object');
api.errorCodes = 5;
check(api.errorCodes === codes, 'errorCodes after an assignment');
checkEqual([codes.BAD_PARAMS, codes.USER_NOT_LOGGED_IN, codes.ALREADY_LOGGED_IN], [2, 19, 93], 'error codes');

var methods = ['authenticate', 'changePin', 'cmsDecrypt', 'cmsEncrypt', 'createPkcs10', 'deleteCertificate',
               'deleteKeyPair', 'derive', 'digest', 'enumerateCertificates', 'enumerateDevices', 'enumerateKeys',
               'formatToken', 'generateKeyPair', 'getCertificate', 'getCertificateInfo', 'getDeviceInfo',
               'getDeviceLabel', 'getDeviceModel', 'getDeviceType', 'getJournal', 'getKeyByCertificate',
               'getKeyLabel', 'getKeyInfo', 'getPublicKeyValue', 'importCertificate', 'login', 'logout',
               'parseCertificate', 'parseCertificateFromString', 'rawSign', 'removePin', 'savePin',
               'setKeyLabel', 'sign', 'unblockUserPin', 'verify'];
var members = Object.keys(api);
checkEqual(members.slice(0, 3), ['toString', 'getAttribute', 'setAttribute'], 'the framework\'s methods');
checkEqual(members.slice(3, 3 + methods.length), methods, 'methods in registration order');
methods.forEach(function (name) { checkEqual(typeof api[name], 'function', name); });

// Each constant as the page reads it: an int as a number, an unsigned long as decimal digits.
var constants = [
    ['CERT_CATEGORY_UNSPEC', 0], ['CERT_CATEGORY_USER', 1], ['CERT_CATEGORY_CA', 2], ['CERT_CATEGORY_OTHER', 3],
    ['CERT_INFO_SERIAL_NUMBER', 0],
    ['CIPHER_ALGORITHM_DES', '1'], ['CIPHER_ALGORITHM_3DES', '2'], ['CIPHER_ALGORITHM_AES128', '4'],
    ['CIPHER_ALGORITHM_AES192', '8'], ['CIPHER_ALGORITHM_AES256', '16'], ['CIPHER_ALGORITHM_GOST28147', '32'],
    ['KEY_TYPE_COMMON', '0'], ['KEY_TYPE_JOURNAL', '1'],
    ['TOKEN_TYPE_KALVERN_LUM', 1], ['TOKEN_TYPE_KALVERN_LUM_SC', 4], ['TOKEN_TYPE_KALVERN_TIX', 2],
    ['TOKEN_TYPE_KALVERN_DRAVEL_2', 3], ['TOKEN_TYPE_UNKNOWN', 0],
    ['TOKEN_INFO_MODEL', '4'], ['TOKEN_INFO_READER', '6'], ['TOKEN_INFO_LABEL', '3'],
    ['TOKEN_INFO_DEVICE_TYPE', '0'], ['TOKEN_INFO_SERIAL', '5'], ['TOKEN_INFO_IS_PIN_CACHED', '2'],
    ['TOKEN_INFO_IS_LOGGED_IN', '1'], ['TOKEN_INFO_FORMATS', '7'], ['TOKEN_INFO_ALGORITHMS', '10'],
    ['TOKEN_INFO_SUPPORTED_MECHANISMS', '11'], ['TOKEN_INFO_SPEED', '9'], ['TOKEN_INFO_FEATURES', '8'],
    ['TOKEN_INFO_PIN_RETRIES_LEFT', '12'], ['TOKEN_INFO_PINS_INFO', '13'],
    ['BIO_TYPE_NOT_SUPPORTED', '0'], ['BIO_TYPE_NOT_SPECIFIED', '1'],
    ['KEY_INFO_ALGORITHM', 1],
    ['DATA_FORMAT_BASE64', 1], ['DATA_FORMAT_PLAIN', 0], ['DATA_FORMAT_HASH', 2],
    ['HASH_TYPE_GOST3411_94', '1'], ['HASH_TYPE_GOST3411_12_256', '2'], ['HASH_TYPE_GOST3411_12_512', '4'],
    ['HASH_TYPE_MD5', '8'], ['HASH_TYPE_SHA1', '16'], ['HASH_TYPE_SHA256', '32'], ['HASH_TYPE_SHA512', '64'],
    ['PUBLIC_KEY_ALGORITHM_GOST3410_2001', '1'], ['PUBLIC_KEY_ALGORITHM_GOST3410_2012_256', '2'],
    ['PUBLIC_KEY_ALGORITHM_GOST3410_2012_512', '4'], ['PUBLIC_KEY_ALGORITHM_RSA', '8'],
    ['PUBLIC_KEY_ALGORITHM_RSA_512', '256'], ['PUBLIC_KEY_ALGORITHM_RSA_768', '512'],
    ['PUBLIC_KEY_ALGORITHM_RSA_1024', '1024'], ['PUBLIC_KEY_ALGORITHM_RSA_1280', '2048'],
    ['PUBLIC_KEY_ALGORITHM_RSA_1536', '4096'], ['PUBLIC_KEY_ALGORITHM_RSA_1792', '8192'],
    ['PUBLIC_KEY_ALGORITHM_RSA_2048', '16384'],
    ['DEVICE_DATA_FORMAT_PLAIN', 0], ['DEVICE_DATA_FORMAT_RAW', 1], ['DEVICE_DATA_FORMAT_DRAVEL2', 2],
    ['DEVICE_DATA_FORMAT_XML', 3], ['DEVICE_DATA_FORMAT_TARNOWICK', 4],
    ['ENUMERATE_DEVICES_UNDEFINED', '0'], ['ENUMERATE_DEVICES_LIST', '1'], ['ENUMERATE_DEVICES_EVENTS', '2']
];
checkEqual(members.filter(function (name) { return /^[A-Z]/.test(name); }),
           constants.map(function (row) { return row[0]; }), 'constants in registration order');
constants.forEach(function (row) {
    checkEqual(api[row[0]], row[1], row[0]);
    checkEqual(api.getAttribute(row[0]), row[1], 'getAttribute ' + row[0]);
});

// The framework refuses setAttribute on a constant, while a plain assignment replaces it on this
// object only: another element keeps the value.
checkThrows(function () { api.setAttribute('HASH_TYPE_MD5', 1); }, 'Cannot set read-only property HASH_TYPE_MD5',
            'setAttribute on a constant');
api.HASH_TYPE_MD5 = 99;
checkEqual(api.HASH_TYPE_MD5, 99, 'a constant after an assignment');
checkEqual(createPlugin('application/x-kalvern-pki').HASH_TYPE_MD5, '8', 'the constant on another element');
done();
