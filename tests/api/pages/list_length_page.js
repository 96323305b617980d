// A list argument far longer than any method uses (a page array whose length the page set to
// 1e8) is refused at once, before any entry is read: a list parameter by the framework's argument
// conversion, a list read by the operation as a value of the wrong kind (the script exception "1"
// when the call runs synchronously, code 2 and "bad cast" when it is queued).
var api = createPlugin(MIME_TYPE);
var entriesRead = 0;
function longList() {
    var list = [];
    list.length = 1e8;
    Object.defineProperty(list, '0', {get: function () { ++entriesRead; return ''; }});
    return list;
}

var NOT_A_LIST = 'Invalid argument conversion from FB::JSObjectPtr to FB::VariantList at index 3';
var cases = [
    // [the list, the method, its arguments before the callbacks, the synchronous call's exception,
    //  the queued call's exception or error callback arguments]
    ['subject', 'createPkcs10', function () { return [0, '6b:01', longList(), {}, false]; }, NOT_A_LIST, NOT_A_LIST],
    ['recipients', 'cmsEncrypt', function () { return [0, '', longList(), 'text', {}]; }, '1', [2, 'bad cast']],
    ['CA', 'verify', function () { return [0, 'MA==', {CA: longList()}]; }, '1', [2, 'bad cast']],
    ['CRL', 'verify', function () { return [0, 'MA==', {CRL: longList()}]; }, '1', [2, 'bad cast']],
    ['keyUsage', 'createPkcs10', function () { return [0, '6b:01', [], {keyUsage: longList()}, false]; },
     '1', [2, 'bad cast']]
];

var pending = 0;
cases.forEach(function (c) {
    var what = c[0] + ' of ' + c[1];
    checkThrows(function () { api[c[1]].apply(api, c[2]()); }, c[3], what + ', synchronous');
    checkEqual(entriesRead, 0, what + ', synchronous: entries read');
    var callbacks = [function () { fail(what + ', queued: a result'); }, function (code, text) {
        checkEqual([code, text], c[4], what + ', queued');
        if (--pending === 0) {
            checkEqual(entriesRead, 0, 'entries read by the queued calls');
            done();
        }
    }];
    if (typeof c[4] === 'string') {
        checkThrows(function () { api[c[1]].apply(api, c[2]().concat(callbacks)); }, c[4], what + ', queued');
    } else {
        ++pending;
        api[c[1]].apply(api, c[2]().concat(callbacks));
    }
});
