// The browser's wrappers of plug-in objects: one per object while its element lives; a removed
// element's wrappers leave the browser's table, and each is released once the page lets it go.
var live = createPlugin('application/x-toy');
var liveCodes = live.codes, liveChild = live.makeChild();
var before = pluginWrappers();

// An element, its codes object (a property) and a child (a method's result), then its removal.
function removedElement() {
    var start = pluginWrappers();
    var toy = createPlugin('application/x-toy');
    var codes = toy.codes, child = toy.makeChild();
    check(toy.codes === codes && toy.echo(child) === child, 'one wrapper per object while the element lives');
    checkEqual(pluginWrappers() - start, 3, 'wrappers of a live element');
    checkEqual(destroyPlugin(toy), 0, 'removal');
    return toy;
}

var kept = removedElement();
Duktape.gc();
checkEqual(pluginWrappers(), before + 1, 'the one wrapper of a removed element the page keeps');
checkThrows(function () { destroyPlugin(kept); }, 'not a live plug-in element', 'the kept wrapper');
for (var i = 0; i < 100; ++i) kept = removedElement();
kept = null;
Duktape.gc();
checkEqual(pluginWrappers(), before, 'wrappers after the removals');
check(live.codes === liveCodes && live.echo(liveChild) === liveChild, 'the live element keeps its wrappers');
done();
