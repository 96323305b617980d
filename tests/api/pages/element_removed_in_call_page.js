// Page code run by an element's own call (a getter of the call's options) removes the element and
// then calls it again: every such call raises "The plugin is invalid", whether it would run at
// once or be queued, and nothing of it reaches the token, neither then nor when the running call
// ends. The PIN the late calls would have changed still logs in, and no callback runs.
var calls = [];
function record() { calls.push(Array.prototype.slice.call(arguments)); }

// What the page does with the removed element: [what, call given the element]
var lateCalls = [
    ['changePin at once', function (el) { return el.changePin(0, USER_PIN, '99999999', {}); }],
    ['changePin queued', function (el) { return el.changePin(0, USER_PIN, '99999999', {}, record, record); }],
    ['login queued', function (el) { return el.login(0, USER_PIN, record, record); }],
    ['a property', function (el) { return el.version; }],
];

// The options of a running call whose reading removes the element and makes the late calls.
var getterRuns = 0;
function removingOptions(element, name, value) {
    var options = {};
    Object.defineProperty(options, name, {
        get: function () {
            ++getterRuns;
            checkEqual(destroyPlugin(element), 0, 'the element removed in its own call');
            var log = softToken('log');
            lateCalls.forEach(function (late) {
                checkThrows(function () { late[1](element); }, 'The plugin is invalid', late[0]);
            });
            checkEqual(softToken('log'), log, 'the token log after the late calls');
            return value;
        },
        enumerable: true
    });
    return options;
}

// Each element knows the token before the call, so a late call that ran would reach it.
softToken('log', 'on');
// The getter runs inside the operation, which holds its plug-in object until it returns.
var first = createPlugin(MIME_TYPE);
checkEqual(first.enumerateDevices(), ['0'], 'devices');
checkEqual(first.enumerateDevices(removingOptions(first, 'mode', 1)), ['0'], 'the running call ends');
// The getter runs while the arguments of a queued call are read, before it is queued.
var second = createPlugin(MIME_TYPE);
checkEqual(second.enumerateDevices(), ['0'], 'devices');
checkEqual(second.changePin(0, USER_PIN, '99999999', removingOptions(second, 'useAdminPin', false), record, record),
           undefined, 'the queued call whose element went');
checkEqual(getterRuns, 2, 'each getter ran');

// By now the removed elements' objects are gone, and with them anything they held queued.
check(!/(^|\n)C_(Login|SetPIN|InitPIN) /.test(softToken('log')), 'no login or PIN change reached the token');
softToken('log', 'off');
var other = createPlugin(MIME_TYPE);
checkEqual(other.login(0, USER_PIN), undefined, 'the PIN is unchanged');
endAfterRemovals(other, calls);
