// The toy plug-in in a page: members, conversions both ways, the wrapper texts, callbacks and
// destruction.
var toy = createPlugin('application/x-toy');

// Built-in members, properties and attributes.
checkEqual(toy.toString(), '<JSAPI-Auto Javascript Object>', 'toString');
checkEqual(String(toy), '<JSAPI-Auto Javascript Object>', 'string form');
checkEqual(toy.value, '<JSAPI-Auto Javascript Object>', 'value');
checkEqual(toy.valid, true, 'valid');
checkEqual(toy.version, '1.2.3', 'version');
toy.version = 'other';
checkEqual(toy.version, '1.2.3', 'version after an assignment');
checkEqual(toy.big, '4000000000', 'unsigned property');
checkEqual(toy.LIMIT, 7, 'int attribute');
checkEqual(toy.MASK, '32', 'unsigned attribute');
checkEqual(toy.getAttribute('MASK'), '32', 'getAttribute');
checkThrows(function () { toy.setAttribute('LIMIT', 1); }, 'Cannot set read-only property LIMIT', 'setAttribute');
toy.LIMIT = 9;
checkEqual(toy.LIMIT, 9, 'dynamic attributes replace a read-only attribute');
var codes = toy.codes;
codes.ONE = 5;
checkEqual(codes.ONE, 1, 'assignment without dynamic attributes');
checkEqual(toy.codes.TWO, 2, 'second read of the codes object');
check(toy.codes === codes && toy.echo(codes) === codes, 'one page object per scripting object');
check(toy.makeChild() !== toy.makeChild(), 'distinct scripting objects, distinct page objects');
check('echo' in toy && !('nothing' in toy), 'member test');
checkEqual(Object.keys(codes), ['toString', 'getAttribute', 'setAttribute', 'value', 'valid', 'ONE', 'TWO'],
           'members of a scripting object');

// Values to the page and back.
var page = {b: 1, a: [1, 2]};
check(toy.echo(page) === page, 'a page object comes back as itself');
checkEqual(toy.echo(), undefined, 'missing any value');
checkEqual(toy.echo(null), null, 'null');
checkEqual(toy.echo(2.5), 2.5, 'number');
checkEqual(toy.echo('s'), 's', 'string');
checkEqual(toy.keys({b: 1, a: {c: 2}}), ['a', 'b'], 'option object keys, in order');
checkEqual(toy.keys(null), [], 'null options');
checkEqual(toy.keys(undefined), [], 'undefined options');
checkEqual(toy.sum([1, '2', true]), 4, 'numbers from numbers, strings and booleans');
checkEqual(toy.seven('12', 't', undefined, {k: [1]}), ['12', 't', undefined, {k: [1]}, undefined, false, false],
           'a list with a map and an unsigned number');

[[7, '7'], ['42', '42'], [' 7', '7'], ['4x', '4'], [true, '1'], [4000000000, '4000000000']].forEach(function (c) {
    checkEqual(toy.toULong(c[0]), c[1], 'toULong(' + JSON.stringify(c[0]) + ')');
});
['abc', -1, {}, null].forEach(function (v) {
    checkThrows(function () { toy.toULong(v); }, 'bad cast', 'toULong(' + JSON.stringify(v) + ')');
});
[['TRUE', true], ['Yes', true], ['t', true], ['on', false], [1, true], [0, false], [0.5, false]].forEach(function (c) {
    checkEqual(toy.toBool(c[0]), c[1], 'toBool(' + JSON.stringify(c[0]) + ')');
});

// The wrapper texts and script errors.
checkThrows(function () { toy.concat(); }, 'Error: Argument 1 is not optional.', 'nothing passed');
checkThrows(function () { toy.concat('a'); }, 'Error: Argument 2 is not optional.', 'one argument');
checkThrows(function () { toy.concat('a', 1, 's', 4); }, 'Too many arguments, expected 3.', 'four arguments');
checkThrows(function () { toy.concat('a', 'x'); },
            'Invalid argument conversion from std::string to unsigned long at index 2', 'bad number');
checkThrows(function () { toy.keys(5); }, 'Invalid argument conversion from int to FB::VariantMap at index 1',
            'bad option object');
checkThrows(function () { toy.keys(); }, 'Error: Argument 1 is not optional.', 'missing option object');
checkThrows(function () { toy.fail('exactly this text'); }, 'exactly this text', 'script error');
checkEqual(toy.concat('a', '5'), 'a5', 'number from a string');
checkEqual(toy.concat('a', 5, null), 'a5', 'null optional');
checkEqual(toy.concat('a', 5, undefined), 'a5', 'undefined optional');
checkEqual(toy.concat('a', 5, '!'), 'a5!', 'optional given');

// Scripting objects handed out as shared references live until the element goes.
var child = toy.makeChild();
checkEqual(child.ONE, 1, 'child object');

function never(what) {
    return function () { fail(what + ' was called with ' + JSON.stringify(Array.prototype.slice.call(arguments))); };
}

sequence([
    function (next) {
        var order = [];
        function result(value) {
            order.push(value);
            if (order.length === 2) {
                checkEqual(order, ['a', 'b'], 'callback order');
                next();
            }
        }
        checkEqual(toy.later('a', result, never('error callback')), '', 'queued call returns the default');
        checkEqual(toy.later('b', result, never('error callback')), '', 'second queued call');
        checkEqual(toy.later('now', result), 'now', 'a result callback alone runs synchronously');
        checkEqual(order, [], 'no callback runs during the call');
        // Any page object is taken as a page function; calling one that is none fails quietly.
        checkEqual(toy.later('x', {}, []), '', 'objects in the callback places');
    },
    function (next) {
        // The worker reads the page array and object through the browser thread.
        toy.sumLater([1, 2, '3'], {offset: 1}, function (sum) {
            checkEqual(sum, 7, 'sum from the worker');
            next();
        }, never('error callback'));
    },
    function (next) {
        toy.sumLater({}, null, never('result callback'), function (code, message) {
            checkEqual([code, message], [2, 'bad cast'], 'worker conversion error');
            next();
        });
    },
    function (next) {
        checkEqual(destroyPlugin(toy), 0, 'destroy');
        // The removed element's objects (the codes, held weakly, and a child its host retained, both
        // freed with it) refuse every read.
        [['the element', function () { return toy.version; }],
         ['its codes', function () { return codes.ONE; }],
         ['a child it retained', function () { return child.ONE; }]].forEach(function (read) {
            checkThrows(read[1], 'The plugin is invalid', read[0]);
        });
        next();
    }
]);
