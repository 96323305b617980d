// Must fail: an uncaught exception in a callback the plug-in invoked, in a page that goes on to
// call done() (from the callback of a call queued after it, which comes after it).
var toy = createPlugin('application/x-toy');
toy.later('x', function () { throw new Error('thrown by a callback'); }, function () {});
toy.later('y', done, function () {});
