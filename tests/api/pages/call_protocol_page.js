// The call protocol that every method shares, on the device and login methods: the synchronous
// form and its script exceptions, the queued form with its value returned at once and its
// callbacks run later in call order, the error forms (the code of an Exception, "bad cast",
// code 1), the framework's argument errors and the callback rule of enumerateDevices.
var api = createPlugin('application/x-kalvern-pki');
var LOGIN = 'User login required to perform an operation';

// What reached each case's callbacks, and in which order.
var outcomes = {}, order = [];
function record(name, kind, args) {
    check(!(name in outcomes), name + ': a second callback call');
    outcomes[name] = [kind].concat(Array.prototype.slice.call(args));
    order.push(name);
}
function resultTo(name) { return function () { record(name, 'result', arguments); }; }
function errorTo(name) { return function () { record(name, 'error', arguments); }; }
function never(name) { return function () { fail(name + ': a callback that must not run ran'); }; }

// Each case runs synchronously (its arguments alone) and queued (with both callbacks appended):
// [name, method, arguments, synchronous outcome, value returned when queued, queued outcome].
var cases = [
    // The device list comes first: device ids are known from an enumeration on. With callbacks,
    // enumerateDevices(resultCallback, errorCallback): the callbacks move one place.
    ['devices', 'enumerateDevices', [], {returns: ['0']}, undefined, ['result', ['0']]],
    ['label', 'getDeviceLabel', [0], {returns: 'Kalvern Lum'}, '', ['result', 'Kalvern Lum']],
    ['model', 'getDeviceModel', ['0'], {returns: 'Kalvern Lum'}, '', ['result', 'Kalvern Lum']],
    ['type', 'getDeviceType', [0], {returns: api.TOKEN_TYPE_KALVERN_LUM}, 0, ['result', 1]],
    ['info as read', 'getDeviceInfo', [0, api.TOKEN_INFO_MODEL], {returns: 'Kalvern Lum'}, undefined,
     ['result', 'Kalvern Lum']],
    ['info as a number', 'getDeviceInfo', [0, 4], {returns: 'Kalvern Lum'}, undefined, ['result', 'Kalvern Lum']],
    ['info type', 'getDeviceInfo', [0, api.TOKEN_INFO_DEVICE_TYPE], {returns: 1}, undefined, ['result', 1]],
    ['retries', 'getDeviceInfo', [0, api.TOKEN_INFO_PIN_RETRIES_LEFT], {returns: '10'}, undefined,
     ['result', '10']],
    ['selector', 'getDeviceInfo', [7, 14], {throws: '2'}, undefined, ['error', 2, 'Bad parameters']],
    ['no device', 'getDeviceLabel', [7], {throws: '3'}, '', ['error', 3, 'No device has been found']],
    ['no device info', 'getDeviceInfo', [7, 4], {throws: '3'}, undefined, ['error', 3, 'No device has been found']],
    ['no device type', 'getDeviceType', [7], {throws: '3'}, 0, ['error', 3, 'No device has been found']],
    ['logout', 'logout', [0], {throws: '19'}, undefined, ['error', 19, LOGIN]],
    ['save', 'savePin', [0], {throws: '19'}, undefined, ['error', 19, LOGIN]],
    ['remove', 'removePin', [0], {returns: false}, false, ['result', false]],
    ['list', 'enumerateDevices', [{mode: api.ENUMERATE_DEVICES_LIST}], {returns: ['0']}, undefined,
     ['result', ['0']]],
    ['mode', 'enumerateDevices', [{mode: 3}], {throws: '2'}, undefined, ['error', 2, 'Bad parameters']],
    // A script value of the wrong kind met inside the operation: 1 at once, 2 "bad cast" when queued.
    ['mode object', 'enumerateDevices', [{mode: {}}], {throws: '1'}, undefined, ['error', 2, 'bad cast']],
    ['flag object', 'changePin', [0, 'a', 'b', {useAdminPin: {}}], {throws: '1'}, undefined,
     ['error', 2, 'bad cast']],
];
cases.forEach(function (c) {
    var name = c[0], method = c[1], args = c[2], sync = c[3];
    if ('throws' in sync)
        checkThrows(function () { api[method].apply(api, args); }, sync.throws, name + ', synchronous');
    else
        checkEqual(api[method].apply(api, args), sync.returns, name + ', synchronous');
    checkEqual(api[method].apply(api, args.concat([resultTo(name), errorTo(name)])), c[4], name + ', queued');
});

// A result callback alone, or callbacks given as null or undefined: the call runs at once and
// the result callback is never called.
checkEqual(api.getDeviceLabel(0, never('result alone')), 'Kalvern Lum', 'a result callback alone');
checkEqual(api.getDeviceLabel(0, null, undefined), 'Kalvern Lum', 'null and undefined callbacks');
// An error callback alone: an Exception still raises its code; any other failure goes to the
// callback as code 1, after the call has returned.
checkThrows(function () { api.getDeviceLabel(7, null, never('error alone')); }, '3', 'an error callback alone');
checkEqual(api.enumerateDevices({mode: {}}, null, errorTo('error alone, bad cast')), undefined,
           'an error callback alone, bad cast');
check(!('error alone, bad cast' in outcomes), 'the error callback runs after the call returned');
// enumerateDevices with one callback: a null or undefined first argument becomes a null result
// callback.
checkEqual(api.enumerateDevices(null, errorTo('null result callback')), undefined, 'enumerateDevices(null, f)');
checkEqual(api.enumerateDevices(undefined, errorTo('undefined result callback')), undefined,
           'enumerateDevices(undefined, f)');
// One function alone is the options, read like any option object: the call runs at once.
var options = never('a function as the options');
checkEqual(api.enumerateDevices(options), ['0'], 'enumerateDevices(f)');
options.mode = api.ENUMERATE_DEVICES_EVENTS;
checkEqual(api.enumerateDevices(options), {connected: [], disconnected: []}, 'enumerateDevices(f) with a mode');
checkThrows(function () { api.enumerateDevices(2, never('not an object')); }, '1', 'enumerateDevices(2, f)');

// The framework's argument conversion, before the member runs, whether or not callbacks are given.
checkThrows(function () { api.sign(0, 'a', 'b', 0, {}, null, null, 1); }, 'Too many arguments, expected 7.',
            'too many arguments');
checkThrows(function () { api.sign(0, 'a', 'b', 0); }, 'Error: Argument 5 is not optional.', 'too few');
checkThrows(function () { api.getDeviceLabel(0, resultTo('x'), errorTo('x'), 1); },
            'Too many arguments, expected 3.', 'too many arguments with callbacks');
checkThrows(function () { api.getDeviceLabel('zero'); },
            'Invalid argument conversion from std::string to unsigned long at index 1', 'not a number');
checkThrows(function () { api.changePin(0, null, null, 5); },
            'Invalid argument conversion from int to FB::VariantMap at index 4', 'not an option object');

// A method without result: undefined at once, then a result callback with no argument.
checkEqual(api.login(0, '12345678', resultTo('login'), errorTo('login')), undefined, 'login, queued');
checkEqual(api.logout(0, resultTo('logout again'), errorTo('logout again')), undefined, 'logout, queued');
// A synchronous call made while queued work waits does not wait for it.
checkEqual(api.getDeviceModel(0), 'Kalvern Lum', 'a synchronous call among queued ones');
checkEqual(order, [], 'no callback has run yet');

// The last queued call: its callback comes after every other one.
api.getDeviceLabel(0, function () {
    cases.forEach(function (c) { checkEqual(outcomes[c[0]], c[5], c[0] + ', callback'); });
    checkEqual(outcomes['error alone, bad cast'], ['error', 1, 'bad cast'], 'error alone, callback');
    checkEqual(outcomes['null result callback'], ['error', 1, 'Invalid Arguments'], 'null result callback');
    checkEqual(outcomes['undefined result callback'], ['error', 1, 'Invalid Arguments'], 'undefined result callback');
    checkEqual([outcomes.login, outcomes['logout again']], [['result'], ['result']], 'results without a value');
    // The worker delivers in call order.
    var queued = order.filter(function (name) { return name !== 'error alone, bad cast'; });
    checkEqual(queued, cases.map(function (c) { return c[0]; }).concat([
        'null result callback', 'undefined result callback', 'login', 'logout again'
    ]), 'callbacks in call order');
    done();
}, never('the last call'));
