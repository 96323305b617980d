// Must fail: an uncaught exception in a callback the plug-in invoked.
var toy = createPlugin('application/x-toy');
toy.later('x', function () { throw new Error('thrown by a callback'); }, function () {});
setTimeout(done, 200);
