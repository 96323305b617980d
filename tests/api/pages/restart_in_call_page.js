// Page code that the plug-in runs (a getter of a running call, a callback) removes the element and
// asks for a module restart: the module stays loaded while plug-in code is on the stack, so the
// running call ends on the token registry it began with, and goes down once that code returned
// (the token module is finalised then). An element made in the meantime keeps the module loaded.
var calls = [];
function record() { calls.push(Array.prototype.slice.call(arguments)); }

function finalised() { return /(^|\n)C_Finalize /.test(softToken('log')); }

// Removes the element, calls it again as a stale element would be, and asks for the restart. The
// call is refused ("The plugin is invalid", whether the running call keeps the scripting object or
// it is gone). What was seen (whether the call was refused, whether the module was still loaded
// after the request) is checked once the plug-in has returned, so that the running call goes on
// either way.
var seen = [];
function removeAndRestart(element) {
    checkEqual(destroyPlugin(element), 0, 'the element removed');
    var refused = false;
    try {
        element.enumerateDevices({}, record, record);
    } catch (e) {
        refused = true;
    }
    softToken('log', 'clear');
    restartPlugin();
    seen.push([refused, !finalised()]);
}

// [what, runs removeAndRestart from plug-in code and then calls back, whether the module restarts]
var cases = [
    ['a getter of a running call', function (then) {
        var element = createPlugin(MIME_TYPE), options = {};
        Object.defineProperty(options, 'mode', {
            get: function () { removeAndRestart(element); return 1; },
            enumerable: true
        });
        checkEqual(element.enumerateDevices(options), ['0'], 'the running call ends on its registry');
        then();
    }, true],
    ['a callback', function (then) {
        var element = createPlugin(MIME_TYPE);
        element.getDeviceLabel(0, function () {
            removeAndRestart(element);
            setTimeout(then, 0);
        }, record);
    }, true],
    ['a getter that also makes a new element', function (then) {
        var element = createPlugin(MIME_TYPE), options = {}, made = null;
        Object.defineProperty(options, 'mode', {
            get: function () {
                removeAndRestart(element);
                made = createPlugin(MIME_TYPE);
                return 1;
            },
            enumerable: true
        });
        checkEqual(element.enumerateDevices(options), ['0'], 'the running call ends on its registry');
        checkEqual(made.enumerateDevices(), ['0'], 'the new element works');
        checkEqual(destroyPlugin(made), 0, 'the new element removed');
        then();
    }, false],
];

softToken('log', 'on');
var i = 0;
(function next() {
    if (i === cases.length) return endAfterRemovals(createPlugin(MIME_TYPE), calls);
    var c = cases[i++];
    c[1](function () {
        checkEqual(seen, [[true, true]], c[0] + ': the stale call refused, the module loaded while the plug-in ran');
        seen = [];
        checkEqual(finalised(), c[2], c[0] + ': the module restarted once the plug-in returned');
        var after = createPlugin(MIME_TYPE);
        checkEqual(after.enumerateDevices(), ['0'], c[0] + ': an element afterwards');
        checkEqual(destroyPlugin(after), 0, c[0] + ': the element afterwards removed');
        next();
    });
})();
