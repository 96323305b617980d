// Must fail: an uncaught exception in the page.
createPlugin('application/x-toy').fail('thrown by the plug-in');
done();
