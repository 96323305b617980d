// Must fail: the page is done, but destroying its element waits for a task that does not end
// within the deadline.
createPlugin('application/x-toy').wait(60000, 'late', function () {}, function () {});
done();
