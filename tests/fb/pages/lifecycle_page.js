// Instance creation failures, several elements, and the module shut down and initialised again.
var e = checkThrows(function () { createPlugin('application/x-toy-fail'); },
                    'Plug-in instance creation failed with error 1', 'generic failure');
checkEqual(e.code, 1, 'generic failure code');
e = checkThrows(function () { createPlugin('application/x-toy-badalloc'); },
                'Plug-in instance creation failed with error 5', 'out of memory');
checkEqual(e.code, 5, 'out of memory code');
// A plug-in object made but failing in setFSPath fails the creation too, and is released.
e = checkThrows(function () { createPlugin('application/x-toy-nopath'); },
                'Plug-in instance creation failed with error 1', 'set-up failure');
checkEqual(e.code, 1, 'set-up failure code');

var a = createPlugin('application/x-toy');
var b = createPlugin('application/x-toy');
var counts = a.counters();
checkEqual([counts.globalInitialize, counts.globalDeinitialize, counts.pluginsAlive], [1, 0, 2], 'first module');
check(/\/npToy$/.test(counts.path) && counts.path.charAt(0) === '/', 'absolute image path: ' + counts.path);
checkEqual(destroyPlugin(a), 0, 'destroy a');
checkEqual(b.counters().pluginsAlive, 1, 'b outlives a');
checkEqual(destroyPlugin(b), 0, 'destroy b');

restartPlugin();
var c = createPlugin('application/x-toy');
counts = c.counters();
checkEqual([counts.globalInitialize, counts.globalDeinitialize, counts.pluginsAlive], [2, 1, 1], 'second module');
done();
