// Must fail: the page never says it is done.
createPlugin('application/x-toy').later('x', function () {}, function () {});
