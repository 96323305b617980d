// Helpers loaded before every test page.
function check(condition, what) {
    if (!condition) throw new Error('check failed: ' + what);
}

function checkEqual(actual, expected, what) {
    var a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e || typeof actual !== typeof expected)
        throw new Error(what + ': got ' + typeof actual + ' ' + a + ', expected ' + typeof expected + ' ' + e);
}

// Calls f and checks that it throws a script exception whose message is exactly `message`.
function checkThrows(f, message, what) {
    try {
        f();
    } catch (e) {
        checkEqual(e.message, message, what);
        return e;
    }
    throw new Error(what + ': no exception');
}

// Runs the steps one after another; each step gets `next` and calls it when its work is done.
function sequence(steps) {
    var i = 0;
    function next() {
        if (i < steps.length) steps[i++](next);
        else done();
    }
    next();
}
