// A page that makes and removes its element over and over (reading its error codes each time):
// the browser process's memory stays flat. Each cycle used to leave about 3 kB behind (the
// element's wrappers), then about 40 bytes (the browser's record of the element), which only the
// allocator's own count shows. A memory-growth check: it means nothing under valgrind or
// AddressSanitizer, whose allocators replace the process's own.
function cycles(count) {
    for (var i = 0; i < count; ++i) {
        var element = createPlugin(MIME_TYPE);
        checkEqual(element.errorCodes.BAD_PARAMS, 2, 'an error code');
        checkEqual(destroyPlugin(element), 0, 'removal');
    }
}

cycles(300);  // the module, the token library and the allocator settle
var settled = processMemory(), heap = heapInUse();
cycles(1500);
var grown = processMemory() - settled, heapGrown = heapInUse() - heap;
print('1500 cycles: ' + grown + ' kB resident, ' + heapGrown + ' bytes of heap');
check(grown < 1536, 'memory grew by ' + grown + ' kB over 1500 cycles');
check(heapGrown < 1500 * 8, 'the heap grew by ' + heapGrown + ' bytes over 1500 cycles');
done();
