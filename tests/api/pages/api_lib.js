// Helpers of the scripting API's pages, loaded after the browser's page helpers.
var MIME_TYPE = 'application/x-kalvern-pki';
var NOT_LOGGED_IN = 'User login required to perform an operation';
var ALREADY_LOGGED_IN = 'Login has already been performed';
var BAD_PARAMS = 'Bad parameters';
var USER_PIN = '12345678', ADMIN_PIN = '87654321';

// What each method returns at once when it queued its work: the default of its result type.
var QUEUED_VALUE = {
    authenticate: '', cmsDecrypt: '', cmsEncrypt: '', createPkcs10: '', derive: '', digest: '',
    generateKeyPair: '', getCertificate: '', getDeviceLabel: '', getDeviceModel: '', getKeyByCertificate: '',
    getKeyLabel: '', getPublicKeyValue: '', importCertificate: '', rawSign: '', sign: '',
    removePin: false, verify: false,
    getDeviceType: 0,
    enumerateCertificates: [], enumerateKeys: [],
    parseCertificate: {}, parseCertificateFromString: {}
};

function callArgs(args) { return Array.prototype.slice.call(args); }

// Queues api[method](args...), checks the value returned at once and hands the result callback's
// arguments (as an array) to then; an error callback call fails the page.
function queued(api, method, args, then) {
    var returned = api[method].apply(api, args.concat([
        function () { then(callArgs(arguments)); },
        function (code, text) { fail(method + ': error ' + code + ' "' + text + '"'); }
    ]));
    checkEqual(returned, QUEUED_VALUE[method], method + ': the value returned when queued');
}

// Queues a call that must fail with the code (and the text, unless it is null), then calls then.
function queuedError(api, method, args, code, text, then) {
    var returned = api[method].apply(api, args.concat([
        function () { fail(method + ': a result instead of error ' + code); },
        function (gotCode, gotText) {
            checkEqual(gotCode, code, method + ': the queued error code');
            if (text === null)
                checkEqual(typeof gotText, 'string', method + ': the queued error text');
            else
                checkEqual(gotText, text, method + ': the queued error text');
            then();
        }
    ]));
    checkEqual(returned, QUEUED_VALUE[method], method + ': the value returned when queued');
}

// A call that fails in both forms: at once with the script exception of the code, and queued
// with the code and the text.
function failsBothWays(api, method, args, code, text, then) {
    checkThrows(function () { api[method].apply(api, args); }, String(code), method + ' ' + JSON.stringify(args));
    queuedError(api, method, args, code, text, then);
}

// A table of failing calls, [method, arguments, code, text], each in both forms, then `then`.
function failingCalls(api, cases, then) {
    var i = 0;
    (function next() {
        if (i === cases.length) return then();
        var c = cases[i++];
        failsBothWays(api, c[0], c[1], c[2], c[3], next);
    })();
}

function loggedIn(api, deviceId) { return api.getDeviceInfo(deviceId, api.TOKEN_INFO_IS_LOGGED_IN); }

// The bytes of a PEM or Base64 text, in hexadecimal; and the hexadecimal of a text's bytes
// (ASCII), to look for a value inside such an encoding.
function derHex(text) {
    return Duktape.enc('hex', Duktape.dec('base64', text.replace(/-----[^-]*-----|\s/g, '')));
}
function textHex(text) {
    var hex = '';
    for (var i = 0; i < text.length; ++i) hex += ('0' + text.charCodeAt(i).toString(16)).slice(-2);
    return hex;
}

// Runs the steps of a table, each in both forms, one after another: every row is
// [method, arguments, result], the call made at once and then queued with the same arguments.
function bothForms(api, rows, then) {
    var i = 0;
    (function next() {
        if (i === rows.length) return then();
        var row = rows[i++], what = row[0] + ' ' + JSON.stringify(row[1]).substring(0, 60);
        checkEqual(api[row[0]].apply(api, row[1]), row[2], what);
        queued(api, row[0], row[1], function (args) {
            checkEqual(args, row[2] === undefined ? [] : [row[2]], what + ', queued');
            next();
        });
    })();
}

// Ends a page that removed elements: another element still answers, and by then the removed
// elements' callbacks, which all went to record(calls), would have run: none may have.
function endAfterRemovals(other, calls) {
    other.getDeviceLabel(0, function (label) {
        checkEqual(label, 'Kalvern Lum', 'another element afterwards');
        setTimeout(function () {
            checkEqual(calls, [], 'callbacks of the removed elements');
            done();
        }, 50);
    }, function (code, text) { fail('another element afterwards: error ' + code + ' "' + text + '"'); });
}
