// Device methods, each in both forms: the device list and its change events, every device
// information selector with the form the page receives, label, model and type.
var api = createPlugin(MIME_TYPE);
checkEqual(api.enumerateDevices(), ['0'], 'devices');

sequence([
    function (next) {
        queued(api, 'enumerateDevices', [{mode: api.ENUMERATE_DEVICES_UNDEFINED}], function (args) {
            checkEqual(args, [['0']], 'the device list, queued');
            checkEqual(api.enumerateDevices({mode: api.ENUMERATE_DEVICES_EVENTS}), {connected: [], disconnected: []},
                       'no change since the list');
            softToken('remove', '0');
            queued(api, 'enumerateDevices', [{mode: 2}], function (args) {
                checkEqual(args, [{connected: [], disconnected: ['0']}], 'a removal, queued');
                softToken('insert', '0', 'label=Second');
                checkEqual(api.enumerateDevices({mode: 2}), {connected: ['0'], disconnected: []}, 'an insertion');
                checkEqual(api.getDeviceLabel(0), 'Second', 'the new token');
                next();
            });
        });
    },
    function (next) {
        // [selector, what the page receives]: unsigned numbers arrive as decimal digits.
        var info = [
            [api.TOKEN_INFO_DEVICE_TYPE, api.TOKEN_TYPE_KALVERN_LUM],
            [api.TOKEN_INFO_IS_LOGGED_IN, false],
            [api.TOKEN_INFO_IS_PIN_CACHED, false],
            [api.TOKEN_INFO_LABEL, 'Second'],
            [api.TOKEN_INFO_MODEL, 'Kalvern Lum'],
            [api.TOKEN_INFO_SERIAL, '0000000002'],
            [api.TOKEN_INFO_READER, 'Kalvern Lum Reader 0'],
            [api.TOKEN_INFO_FORMATS, [api.DEVICE_DATA_FORMAT_PLAIN]],
            [api.TOKEN_INFO_FEATURES, {bio: api.BIO_TYPE_NOT_SUPPORTED, confirmation: false, externalAuth: false,
                                       flashDrive: false, journal: false, pin2: false, rtc: false, sm: false,
                                       visualization: false}],
            [api.TOKEN_INFO_SPEED, '3'],
            [api.TOKEN_INFO_ALGORITHMS, ['1', '2', '4', '8']],
            [api.TOKEN_INFO_SUPPORTED_MECHANISMS, {
                cipher: {hardware: [], software: ['1', '2', '4', '8', '16']},
                hash: {hardware: ['1', '2', '4'], software: ['1', '2', '4', '8', '16', '32', '64']},
                sign: {hardware: ['1', '2', '4', '256', '512', '1024', '2048', '4096', '8192', '16384'], software: []}
            }],
            [api.TOKEN_INFO_PIN_RETRIES_LEFT, '10'],
            [api.TOKEN_INFO_PINS_INFO, {canAdminChangeUserPin: true, canUserChangeUserPin: true,
                                        isAdminPinDefault: true, isPinCached: false, isPinDefault: true,
                                        retriesLeft: '10'}],
        ];
        var i = 0;
        (function nextSelector() {
            if (i === info.length) return next();
            var row = info[i++];
            checkEqual(api.getDeviceInfo(0, row[0]), row[1], 'selector ' + row[0]);
            queued(api, 'getDeviceInfo', [0, row[0]], function (args) {
                checkEqual(args, [row[1]], 'selector ' + row[0] + ', queued');
                nextSelector();
            });
        })();
    },
    function (next) {
        // [method, result]: the same reads as the selectors.
        var reads = [['getDeviceLabel', 'Second'], ['getDeviceModel', 'Kalvern Lum'],
                     ['getDeviceType', api.TOKEN_TYPE_KALVERN_LUM]];
        var i = 0;
        (function nextRead() {
            if (i === reads.length) return next();
            var row = reads[i++];
            checkEqual(api[row[0]](0), row[1], row[0]);
            queued(api, row[0], ['0'], function (args) {
                checkEqual(args, [row[1]], row[0] + ', queued');
                nextRead();
            });
        })();
    },
    function (next) {
        // The keypad token in the transaction-confirmation reader lists every data format.
        softToken('reader', 'add', 'Breskolt Tarnowick 1');
        softToken('insert', '1', 'model=Kalvern Dravel 2');
        checkEqual(api.enumerateDevices(), ['0', '1'], 'two devices');
        checkEqual(api.getDeviceInfo(1, api.TOKEN_INFO_FORMATS), [0, 1, 2, 3, 4], 'formats of the keypad token');
        checkEqual([api.getDeviceType(1), api.getDeviceInfo(1, api.TOKEN_INFO_DEVICE_TYPE)],
                   [api.TOKEN_TYPE_KALVERN_DRAVEL_2, api.TOKEN_TYPE_KALVERN_DRAVEL_2], 'type of the keypad token');
        softToken('token', '1', 'model=Other');
        api.enumerateDevices();
        checkEqual(api.getDeviceType(1), api.TOKEN_TYPE_UNKNOWN, 'another model');
        failingCalls(api, [
            ['getDeviceInfo', [7, 14], 2, BAD_PARAMS],
            ['getDeviceInfo', [7, api.TOKEN_INFO_LABEL], 3, 'No device has been found'],
            ['getDeviceLabel', [7], 3, 'No device has been found'],
            ['getDeviceModel', [7], 3, 'No device has been found'],
            ['getDeviceType', [7], 3, 'No device has been found'],
            ['enumerateDevices', [{mode: 3}], 2, BAD_PARAMS],
        ], next);
    }
]);
