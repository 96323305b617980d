// Device methods, each in both forms: the device list and its change events, every device
// information selector with the form the page receives, label, model and type, the journal and
// formatting.
var api = createPlugin(MIME_TYPE);
checkEqual(api.enumerateDevices(), ['0'], 'devices');
var gostKey, rsaKey;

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
                next();
            });
        });
    },
    function (next) {
        // Each selector and what the page receives: unsigned numbers arrive as decimal digits.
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
        bothForms(api, info.map(function (row) { return ['getDeviceInfo', [0, row[0]], row[1]]; }).concat([
            ['getDeviceLabel', ['0'], 'Second'],
            ['getDeviceModel', [0], 'Kalvern Lum'],
            ['getDeviceType', [0], api.TOKEN_TYPE_KALVERN_LUM],
        ]), next);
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
            ['getJournal', [0, '01', {}], 19, NOT_LOGGED_IN],
        ], next);
    },
    function (next) {
        // The journal: null while it is empty, else the journal and the key's signature over it.
        api.login(0, USER_PIN);
        gostKey = api.generateKeyPair(0, null, '', {});
        rsaKey = api.generateKeyPair(0, null, '', {publicKeyAlgorithm: 8, signatureSize: 1024});
        bothForms(api, [['getJournal', [0, gostKey, null], null]], function () {
            softToken('journal', '0', '0102030405');
            var journal = api.getJournal(0, gostKey, {});
            checkEqual(Object.keys(journal), ['journal', 'signature'], 'the journal object');
            checkEqual(journal.journal, '01:02:03:04:05', 'the journal');
            check(/^([0-9a-f]{2}:){63}[0-9a-f]{2}$/.test(journal.signature), 'a GOST signature: ' + journal.signature);
            queued(api, 'getJournal', [0, gostKey, undefined], function (args) {
                checkEqual(args[0].journal, '01:02:03:04:05', 'the journal, queued');
                failingCalls(api, [
                    ['getJournal', [0, '', {}], 2, BAD_PARAMS],
                    ['getJournal', [0, rsaKey, {}], 29, 'Key is not permitted to be used in operation'],
                ], function () {
                    api.logout(0);
                    next();
                });
            });
        });
    },
    function (next) {
        // Formatting with the administrator PIN: new label and user PIN, no keys left.
        checkEqual(api.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: '11223344', label: 'Formatted'}), undefined,
                   'formatToken');
        // The device's label is read again by a new enumeration.
        api.enumerateDevices();
        checkEqual(api.getDeviceLabel(0), 'Formatted', 'the new label');
        api.login(0, '11223344');
        checkEqual(api.enumerateKeys(0, ''), [], 'no keys after formatting');
        api.logout(0);
        queued(api, 'formatToken', [0, {adminPin: ADMIN_PIN, newUserPin: USER_PIN}], function (args) {
            checkEqual(args, [], 'formatToken passes no result');
            api.enumerateDevices();
            checkEqual(api.getDeviceLabel(0), 'Formatted', 'the label kept when none is given');
            api.login(0, USER_PIN);
            api.logout(0);
            // An option that is no text: "bad cast", code 2 when queued and 1 otherwise.
            queuedError(api, 'formatToken', [0, {adminPin: ADMIN_PIN, label: {}}], 2, 'bad cast', function () {
                checkEqual(api.formatToken(0, {adminPin: ADMIN_PIN, label: {}}, null, function (code, text) {
                    checkEqual([code, text], [1, 'bad cast'], 'bad cast with an error callback alone');
                    next();
                }), undefined, 'formatToken with an error callback alone');
            });
        });
    }
]);
