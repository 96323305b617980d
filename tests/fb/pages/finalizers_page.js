// A page finalizer (Duktape.fin) runs once after its object has gone, whatever the page did to the
// object afterwards: sealing or freezing it makes the object's every property unchangeable, the
// finalizer's own record of it included.
var runs = {plain: 0, sealed: 0, frozen: 0};

// The object is made in a function of its own, so that no variable of the page keeps it. Its
// finalizer reaches it (a closure of its scope), which keeps it until the finalizer's task ran:
// the collections after that must not run the finalizer again.
function giveFinalizer(kind, close) {
    var o = {kind: kind};
    Duktape.fin(o, function () {
        ++runs[kind];
        checkEqual(o.kind, kind, kind + ': the finalizer still reaches its object');
    });
    close(o);
    checkEqual([Object.isSealed(o), Object.isFrozen(o)], [kind !== 'plain', kind === 'frozen'], kind);
}
giveFinalizer('plain', function () {});
giveFinalizer('sealed', Object.seal);
giveFinalizer('frozen', Object.freeze);

var rounds = 0;
(function collect() {
    Duktape.gc();
    Duktape.gc();
    if (++rounds < 4) return setTimeout(collect, 0);
    checkEqual(runs, {plain: 1, sealed: 1, frozen: 1}, 'the finalizers that ran');
    done();
})();
