// The PIN cache shared by browser processes (pin_cache.sh): each process runs one role of this
// page, named by ROLE in the script before it, with its words in ARGS. Roles that meet other
// processes leave marks in the work folder and wait for theirs.
var NEW_PIN = '24681357', NEWER_PIN = '13572468';

// Leaves a mark for the flow and the other processes.
function mark(name) {
    writeWorkFile(name, 'marked');
}

// Calls then() once the mark is there.
function whenMarked(name, then) {
    try {
        readWorkFile(name);
    } catch (e) {
        setTimeout(function () { whenMarked(name, then); }, 20);
        return;
    }
    then();
}

// Leaves the mark `ready`, and once the mark `go` is there runs the step and ends the page.
function meet(ready, go, what, f) {
    mark(ready);
    whenMarked(go, function () {
        step(what, f);
        done();
    });
}

// What the page finds of token 0: [logged in, PIN cached].
function tokenState() {
    return [api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), api.getDeviceInfo(0, api.TOKEN_INFO_IS_PIN_CACHED)];
}

function retriesLeft(id) {
    return Number(api.getDeviceInfo(id, api.TOKEN_INFO_PIN_RETRIES_LEFT));
}

var roles = {
    // savePin <PIN>: logs token 0 in with the PIN and keeps it in the cache.
    savePin: function (pin) {
        step('Logged in and saved the PIN in the cache', function () {
            if (!api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN)) api.login(0, pin);
            api.savePin(0);
        });
        done();
    },

    // expect <logged in> <cached> [<PIN that logs in>]: how a new process finds token 0; when a
    // PIN is named and the token is not logged in, it logs in with it.
    expect: function (loggedIn, cached, pin) {
        step('Found the token ' + (loggedIn === 'true' ? 'logged in' : 'logged out') +
             (cached === 'true' ? ', its PIN cached' : ', its PIN not cached'), function () {
            checkEqual(tokenState(), [loggedIn === 'true', cached === 'true'], 'logged in, cached');
            checkEqual(retriesLeft(0), 10, 'the retries left');
            if (pin && loggedIn !== 'true') api.login(0, pin);
        });
        done();
    },

    // Token 0 is locked with its PIN cached; token 1 is healthy.
    lockedToken: function () {
        step('Both tokens listed, the locked one logged out', function () {
            checkEqual(api.enumerateDevices(), ['0', '1'], 'the tokens');
            checkEqual(tokenState(), [false, false], 'the locked token: logged in, cached');
            checkEqual(retriesLeft(0), 0, 'its retries left');
            api.login(1, USER_PIN);
            return 'the other token logs in, ' + api.enumerateKeys(1, '').length + ' keys on it';
        });
        step('Unblocked the locked token and logged in', function () {
            api.unblockUserPin(0, ADMIN_PIN);
            api.login(0, USER_PIN);
            checkEqual(retriesLeft(0), 10, 'its retries left');
        });
        done();
    },

    // Token 1 has a blank serial number.
    blankSerial: function () {
        step('Only the token with a serial number listed, and usable', function () {
            checkEqual(api.enumerateDevices(), ['0'], 'the tokens');
            checkEqual(errorOf('token 1', function () { api.getDeviceInfo(1, api.TOKEN_INFO_LABEL); }),
                       api.errorCodes.DEVICE_NOT_FOUND, 'the token without a serial number');
            api.login(0, USER_PIN);
            api.savePin(0);
            api.removePin(0);
        });
        done();
    },

    // waitThenUse <name>: logged in through the cache, marks ready-<name>, waits for the mark go,
    // then uses the token: the first call after the token dropped its logins may tell of the lost
    // session (9); the next finds it logged in again, no retry spent.
    waitThenUse: function (name) {
        step(name + ': logged in through the cache', function () {
            checkEqual(tokenState(), [true, true], 'logged in, cached');
        });
        meet('ready-' + name, 'go', name + ': the token is logged in again with the cached PIN', function () {
            try {
                api.enumerateKeys(0, '');
            } catch (e) {
                checkEqual(Number(e.message), api.errorCodes.SESSION_INVALID, 'the first call');
            }
            api.enumerateKeys(0, '');
            checkEqual(tokenState(), [true, true], 'logged in, cached');
            checkEqual(retriesLeft(0), 10, 'the retries left');
        });
    },

    // changePin <old> <new>
    changePin: function (oldPin, newPin) {
        step('Changed the PIN', function () {
            api.changePin(0, oldPin, newPin, {});
        });
        done();
    },

    // Finds the PIN not cached; changes the PIN once another process has saved it.
    changeAfterSave: function () {
        step('Found the PIN not cached', function () {
            checkEqual(tokenState(), [false, false], 'logged in, cached');
        });
        meet('ready-changer', 'saved', 'Changed the PIN another process saved', function () {
            api.changePin(0, NEW_PIN, NEWER_PIN, {});
            checkEqual(tokenState(), [true, true], 'logged in, cached');
        });
    },

    // A damaged cache file.
    damaged: function () {
        step('The token is listed and used', function () {
            checkEqual(api.enumerateDevices(), ['0'], 'the tokens');
            checkEqual(tokenState(), [false, false], 'logged in, cached');
            api.login(0, USER_PIN);
            api.savePin(0);
        });
        done();
    },

    // A cache file of a version this build does not know.
    unknownVersion: function () {
        step('The token is listed and used; the cache answers 90', function () {
            checkEqual(api.enumerateDevices(), ['0'], 'the tokens');
            api.login(0, USER_PIN);
            checkEqual(errorOf('savePin', function () { api.savePin(0); }), api.errorCodes.CANNOT_SAVE_PIN_IN_CACHE,
                       'savePin');
            checkEqual(errorOf('removePin', function () { api.removePin(0); }),
                       api.errorCodes.CANNOT_SAVE_PIN_IN_CACHE, 'removePin');
        });
        done();
    },

    // Another process holds the cache's lock and never lets go.
    lockHeld: function () {
        step('The token is listed without the cache; the cache answers 101', function () {
            checkEqual(api.enumerateDevices(), ['0'], 'the tokens');
            checkEqual(tokenState(), [false, false], 'logged in, cached');
            api.login(0, USER_PIN);
            checkEqual(errorOf('savePin', function () { api.savePin(0); }), api.errorCodes.CANT_LOCK, 'savePin');
            checkEqual(errorOf('removePin', function () { api.removePin(0); }), api.errorCodes.CANT_LOCK,
                       'removePin');
        });
        done();
    },

    // Formats the token whose PIN is cached.
    format: function () {
        step('Formatted the token logged in through the cache', function () {
            checkEqual(tokenState(), [true, true], 'logged in, cached');
            api.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: NEW_PIN});
            checkEqual(tokenState(), [false, false], 'logged in, cached after it');
        });
        step('The new PIN logs in', function () {
            api.login(0, NEW_PIN);
            api.generateKeyPair(0, null, 'after format',
                                {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256});
            api.logout(0);
            checkEqual(tokenState(), [false, false], 'logged in, cached after the logout');
        });
        done();
    },

    // Logged in through the cache; another process removes the PIN.
    waitForRemoval: function () {
        step('Logged in through the cache', function () {
            checkEqual(tokenState(), [true, true], 'logged in, cached');
        });
        meet('ready-removal', 'removed', 'The PIN removed elsewhere: not cached, logged out', function () {
            checkEqual(tokenState(), [false, false], 'logged in, cached');
            checkEqual(api.removePin(0), false, 'removePin');
            checkEqual(errorOf('enumerateKeys', function () { api.enumerateKeys(0, ''); }),
                       api.errorCodes.USER_NOT_LOGGED_IN, 'the keys');
        });
    },

    removePin: function () {
        step('Removed the PIN from the cache', function () {
            checkEqual(api.removePin(0), true, 'removePin');
        });
        done();
    },

    // Token 0's PIN is cached; its cached login meets a device error once.
    events: function (serial0, serial1) {
        var EVENTS = {mode: api.ENUMERATE_DEVICES_EVENTS};
        step('Each changed slot reported on its own', function () {
            checkEqual(api.enumerateDevices(), ['0', '1'], 'the tokens');
            api.enumerateDevices(EVENTS);
            softToken('remove', '0');
            softToken('remove', '1');
            checkEqual(api.enumerateDevices(EVENTS), {connected: [], disconnected: ['0', '1']}, 'both removed');
            softToken('fault', 'add', 'C_Login', '0x30', 'slot=0', 'times=1');
            softToken('insert', '0', 'serial=' + serial0);
            softToken('insert', '1', 'serial=' + serial1);
            checkEqual(api.enumerateDevices(EVENTS), {connected: ['1'], disconnected: ['0']}, 'both inserted');
            checkEqual(api.enumerateDevices(), ['0', '1'], 'the tokens listed again');
            checkEqual(tokenState(), [true, true], 'token 0: logged in, cached');
        });
        done();
    },
};

roles[ROLE].apply(null, typeof ARGS === 'undefined' ? [] : ARGS);
