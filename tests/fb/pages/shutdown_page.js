// Removing an element waits for its queued tasks and delivers none of their callbacks; a
// queued task's read of a page array fails at once once the host is shut down, whether it
// started before or after, so the removal cannot deadlock.
var toy = createPlugin('application/x-toy');
var calls = [];
function record(what) {
    return function () { calls.push(what); };
}
// Both waits start after this, one after the other: a destruction that waits for them ends at
// least 200 ms later, however busy the machine.
var started = Date.now();
toy.wait(100, 'first', record('result'), record('error'));
toy.wait(100, 'second', record('result'), record('error'));
toy.sumLater([1, 2], null, record('sum'), record('sum error'));
checkEqual(destroyPlugin(toy), 0, 'destroy');
check(Date.now() - started >= 200, 'destruction waited for the queued tasks');

// Here the worker's read already waits for the browser thread when the element goes.
var other = createPlugin('application/x-toy');
other.sumLater([1, 2], null, record('sum'), record('sum error'));
var until = Date.now() + 50;
while (Date.now() < until) {}
checkEqual(destroyPlugin(other), 0, 'destroy while a read waits');

setTimeout(function () {
    checkEqual(calls, [], 'callbacks after destruction');
    done();
}, 50);
