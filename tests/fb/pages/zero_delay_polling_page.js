// A page that polls with zero-delay timers while a plug-in callback is pending still gets the
// callback: due timers do not overtake jobs queued before them. The first poll is due before the
// call is made, so it comes before the callback however slowly the task runs.
var toy = createPlugin('application/x-toy');
var result = null;
var polls = 0;
function poll() {
    ++polls;
    if (result === null) {
        setTimeout(poll, 0);
        return;
    }
    checkEqual(result, 'ready', 'the callback');
    check(polls > 1, 'the page polled while the callback was pending');
    done();
}
setTimeout(poll, 0);
toy.wait(20, 'ready', function (text) { result = text; }, function (code, message) { fail(message); });
