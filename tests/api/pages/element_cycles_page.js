// A page that makes and removes its element over and over (reading its error codes each time):
// the browser process's memory stays flat. Each cycle used to leave about 3 kB behind.
function cycles(count) {
    for (var i = 0; i < count; ++i) {
        var element = createPlugin(MIME_TYPE);
        checkEqual(element.errorCodes.BAD_PARAMS, 2, 'an error code');
        checkEqual(destroyPlugin(element), 0, 'removal');
    }
}

cycles(300);  // the module, the token library and the allocator settle
var settled = processMemory();
cycles(1500);
var grown = processMemory() - settled;
print('1500 cycles: ' + grown + ' kB');
check(grown < 1536, 'memory grew by ' + grown + ' kB over 1500 cycles');
done();
