// Page finalizers (Duktape.fin) run as tasks of their own, as a browser's finalization callbacks
// do, never where their object goes: inside a module restart running the jobs removed elements
// left, inside an element's removal. So a finalizer that makes an element or restarts the module
// finds the browser between two tasks, and the module is never shut down under a live element or
// under plug-in code (under valgrind: no use of the token registry after its deletion).
function finalised() { return /(^|\n)C_Finalize /.test(softToken('log')); }

// The value with the finalizer. Values are made in functions of their own, so that no variable
// or temporary of the page keeps them once the plug-in lets them go; a bound function has no
// prototype object, whose link back would keep the function until a collection.
function finalizing(value, finalizer) {
    Duktape.fin(value, finalizer);
    return value;
}
function aFunction() { return function () {}.bind(null); }

var made = [];
function makeElement() { made.push(createPlugin(MIME_TYPE)); }
function restartModule() { restartPlugin(); }

// A queued call of the element whose result callback makes an element when finalized; the
// element's removal drops the callback, and the plug-in's jobs release it.
function queueFinalizingCallback(element) {
    element.getDeviceLabel(0, finalizing(aFunction(), makeElement), function () {});
}

// The element made by the finalizer, once its task ran: it works on the module loaded then.
function checkMadeAfterwards(what, then) {
    checkEqual(made.length, 0, what + ': no element made before the finalizer\'s task');
    setTimeout(function () {
        checkEqual(made.length, 1, what + ': the finalizer ran as a task of its own');
        checkEqual(made[0].enumerateDevices(), ['0'], what + ': the element it made');
        checkEqual(destroyPlugin(made.pop()), 0, what + ': that element removed');
        then();
    }, 0);
}

// [what, step given then]
var cases = [
    ['a restart runs the jobs that release the callback', function (then) {
        var element = createPlugin(MIME_TYPE);
        queueFinalizingCallback(element);
        checkEqual(destroyPlugin(element), 0, 'removal');
        softToken('log', 'clear');
        restartPlugin();
        check(finalised(), 'the module restarted');
        checkMadeAfterwards('restart', then);
    }],
    ['a restart deferred until a running call returned', function (then) {
        var queued = createPlugin(MIME_TYPE), running = createPlugin(MIME_TYPE), options = {};
        queueFinalizingCallback(queued);
        Object.defineProperty(options, 'mode', {
            get: function () {
                checkEqual(destroyPlugin(queued), 0, 'the queued element removed');
                checkEqual(destroyPlugin(running), 0, 'the running element removed');
                softToken('log', 'clear');
                restartPlugin();
                return 1;
            },
            enumerable: true
        });
        checkEqual(running.enumerateDevices(options), ['0'], 'the running call ends');
        check(finalised(), 'the module restarted once the call returned');
        checkMadeAfterwards('deferred restart', then);
    }],
    ['an element\'s removal releases a kept object that restarts the module', function (then) {
        var element = createPlugin(MIME_TYPE);
        element.keep = finalizing({}, restartModule);
        softToken('log', 'clear');
        checkEqual(destroyPlugin(element), 0, 'removal');
        check(!finalised(), 'no module shutdown inside the removal');
        setTimeout(function () {
            check(finalised(), 'the finalizer restarted the module afterwards');
            then();
        }, 0);
    }],
];

// Duktape.fin gives back a page's finalizer; a plug-in object takes none (its wrapper's own
// finalizer releases it).
var plain = {};
Duktape.fin(plain, makeElement);
check(Duktape.fin(plain) === makeElement, 'the finalizer given back');
var element = createPlugin(MIME_TYPE);
checkThrows(function () { Duktape.fin(element, makeElement); }, 'a plug-in object takes no finalizer', 'an element');
checkEqual(destroyPlugin(element), 0, 'removal');
Duktape.fin(plain, null);

// A finalizer that can reach its object (a closure of the object's own scope) runs once, however
// many collections come before and after its task.
var closureRuns = 0;
(function () {
    var o = {};
    Duktape.fin(o, function () {
        ++closureRuns;
        checkEqual(typeof o, 'object', 'the closure still reaches its object');
    });
})();
Duktape.gc();
Duktape.gc();
cases.push(['a finalizer that reaches its object', function (next) {
    var rounds = 0;
    (function collect() {
        Duktape.gc();
        Duktape.gc();
        if (++rounds < 4) return setTimeout(collect, 0);
        checkEqual(closureRuns, 1, 'the finalizer ran once');
        next();
    })();
}]);

softToken('log', 'on');
sequence(cases.map(function (c) {
    return function (next) {
        c[1](next);
    };
}));
