// A page array becomes a list of at most 65,536 entries. A longer one, whatever length the page
// gave it, is a value of the wrong kind: refused before any entry is read, in the argument
// conversion, in a read by the member and in a read from the worker thread.
var toy = createPlugin('application/x-toy');
var LONGEST = 65536;

var full = [];
for (var i = 0; i < LONGEST; ++i) full.push(1);
checkEqual(toy.sum(full), LONGEST, 'an array of the longest length');

// An array of the length whose first entry counts its reads.
var entriesRead = 0;
function arrayOfLength(length) {
    var a = [];
    a.length = length;
    Object.defineProperty(a, '0', {get: function () { ++entriesRead; return 1; }});
    return a;
}

var queued = [];
[LONGEST + 1, 1e8, 4294967295].forEach(function (length) {
    var what = 'length ' + length;
    checkThrows(function () { toy.sum(arrayOfLength(length)); },
                'Invalid argument conversion from FB::JSObjectPtr to std::vector<double, std::allocator<double> > ' +
                'at index 1', what + ', argument');
    checkThrows(function () { toy.sumLater(arrayOfLength(length), null); }, 'bad cast', what + ', read by the member');
    checkEqual(entriesRead, 0, what + ': entries read');
    toy.sumLater(arrayOfLength(length), null, function (sum) {
        fail(what + ', read by the worker: the sum ' + sum);
    }, function (code, text) {
        queued.push([code, text]);
        if (queued.length < 3) return;
        checkEqual(queued, [[2, 'bad cast'], [2, 'bad cast'], [2, 'bad cast']], 'reads by the worker');
        checkEqual(entriesRead, 0, 'entries read by the worker');
        done();
    });
});
