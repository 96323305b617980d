// A queued call whose page value removes the call's own element while the worker reads it: the
// read of an option object, of an array element and of a nested object runs page code that
// destroys the element. No callback of the removed element runs, the page goes on, another
// element still works and the browser ends normally.
var calls = [];
function record() { calls.push(Array.prototype.slice.call(arguments)); }

// The value of a property whose reading destroys the element first; the page goes on to the next
// case once the element is gone.
var getterRuns = 0;
function removingGetter(target, name, element, value) {
    Object.defineProperty(target, name, {
        get: function () {
            ++getterRuns;
            checkEqual(destroyPlugin(element), 0, name + ': the element destroyed while read');
            setTimeout(next, 0);
            return value;
        },
        enumerable: true
    });
    return target;
}

// [what, method, arguments before the callbacks given the element]
var cases = [
    ['enumerateDevices options', 'enumerateDevices',
     function (element) { return [removingGetter({}, 'mode', element, 1)]; }],
    ['cmsEncrypt recipients[0]', 'cmsEncrypt', function (element) {
        return [0, '', removingGetter([], '0', element, TEST_CERTIFICATES.rsa), 'secret', {}];
    }],
    ['verify CA element', 'verify', function (element) {
        return [0, 'MIIB', {CA: removingGetter([], '0', element, TEST_CERTIFICATES.ca)}];
    }],
    ['createPkcs10 subject entry', 'createPkcs10', function (element) {
        return [0, TEST_KEYS.rsa.id, [removingGetter({rdn: 'CN'}, 'value', element, 'Request')], {}, true];
    }],
];

var i = 0;
function next() {
    if (i === cases.length) {
        checkEqual(getterRuns, cases.length, 'each getter ran');
        return endAfterRemovals(createPlugin(MIME_TYPE), calls);
    }
    var c = cases[i++];
    var element = createPlugin(MIME_TYPE);
    checkEqual(element.enumerateDevices(), ['0'], c[0] + ': devices');
    element[c[1]].apply(element, c[2](element).concat([record, record]));
}
next();
