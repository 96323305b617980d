// Removing an element waits for its queued tasks, delivers none of their callbacks, and a
// queued task that reads a page array after the host was shut down fails at once.
var toy = createPlugin('application/x-toy');
var calls = [];
function record(what) {
    return function () { calls.push(what); };
}
toy.wait(100, 'first', record('result'), record('error'));
toy.wait(100, 'second', record('result'), record('error'));
toy.sumLater([1, 2], null, record('sum'), record('sum error'));
var started = Date.now();
checkEqual(destroyPlugin(toy), 0, 'destroy');
check(Date.now() - started >= 150, 'destruction waited for the queued tasks');
setTimeout(function () {
    checkEqual(calls, [], 'callbacks after destruction');
    done();
}, 50);
