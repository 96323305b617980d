// Removing an element while its tasks wait: the removal waits until every queued task has run,
// none of their callbacks is called, and a task that reads a page object after the removal
// began does not hold it up. Another element goes on working.
var first = createPlugin(MIME_TYPE), second = createPlugin(MIME_TYPE);
checkEqual(first.enumerateDevices(), ['0'], 'devices');
var calls = [];
function record() { calls.push(Array.prototype.slice.call(arguments)); }

softToken('log', 'on');
for (var i = 0; i < 20; ++i) first.getDeviceInfo(0, first.TOKEN_INFO_SUPPORTED_MECHANISMS, record, record);
first.login(0, '12345678', record, record);
// Its options are read on the worker thread, from the page.
first.enumerateDevices({mode: first.ENUMERATE_DEVICES_LIST}, record, record);
checkEqual(destroyPlugin(first), 0, 'destroy with queued tasks');
check(/(^|\n)C_Login /.test(softToken('log')), 'the queued login ran before the removal ended');
softToken('log', 'off');

endAfterRemovals(second, calls);
