// Finalizers whose objects go once the page has ended, with its elements' destruction or with its
// heap: no page code runs then, so none makes an element while the browser walks or drops its
// elements, and none reports the failure it would (under valgrind: the teardown touches nothing
// freed and leaves no instance behind).
function lateFinalizer() {
    fail('a finalizer ran after the page ended');
    for (var i = 0; i < 20; ++i) createPlugin(MIME_TYPE);
}
function finalizing(value) {
    Duktape.fin(value, lateFinalizer);
    return value;
}
function keepFinalizing(element) { element.keep = finalizing({}); }

var first = createPlugin(MIME_TYPE), second = createPlugin(MIME_TYPE);
keepFinalizing(first);
keepFinalizing(second);
var keptByThePage = finalizing({});  // goes with the heap
done();
