// The PIN cache shared by browser processes (pin_cache.sh, pin_cache_changes.sh): each process
// runs one role of this page, named by ROLE in the script before it, with its words in ARGS. Roles
// that meet other processes leave marks in the work folder and wait for theirs.
var NEW_PIN = '24681357', NEWER_PIN = '13572468';
// The longest a process waits for the cache's lock held by another.
var LONGEST_WAIT_MS = 3000;

// Leaves a mark for the flow and the other processes.
function mark(name) {
    writeWorkFile(name, 'marked');
}

function marked(name) {
    try {
        readWorkFile(name);
        return true;
    } catch (e) {
        return false;
    }
}

// Calls then() once the mark is there.
function whenMarked(name, then) {
    if (!marked(name)) {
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

// What the page finds of a token (token 0 unless named): [logged in, PIN cached].
function tokenState(id) {
    id = id || 0;
    return [api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), api.getDeviceInfo(id, api.TOKEN_INFO_IS_PIN_CACHED)];
}

// Checks what the page finds of token 0: logged in or not, its PIN cached or not.
function checkState(loggedIn, cached) {
    checkEqual(tokenState(), [loggedIn, cached], 'logged in, cached');
}

function retriesLeft(id) {
    return Number(api.getDeviceInfo(id || 0, api.TOKEN_INFO_PIN_RETRIES_LEFT));
}

// The milliseconds f takes.
function timed(f) {
    var start = Date.now();
    f();
    return Date.now() - start;
}

// Checks that so many calls, which took so many milliseconds, did not each wait for the cache's
// lock: far less than the sum of such waits, and still far more than the calls take by themselves
// in a slow browser on a busy machine.
function checkNoWaitEach(calls, spent) {
    check(spent < calls * LONGEST_WAIT_MS / 4, calls + ' calls took ' + spent + ' ms: a wait for the lock at each');
}

// A hash of 32 bytes in colon hex, for raw signatures.
var HASH = '00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff';

var roles = {
    // savePin <PIN> [<token>]: logs the token (0 unless named) in with the PIN and keeps it in the
    // cache.
    savePin: function (pin, id) {
        id = Number(id || 0);
        step('Logged in and saved the PIN in the cache', function () {
            if (!api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN)) api.login(id, pin);
            api.savePin(id);
        });
        done();
    },

    // expect <logged in> <cached> [<PIN that logs in> [<retries left> [<token>]]]: how a new
    // process finds a token (0 unless named) and its retries left (10 unless named); when a PIN is
    // named and the token is not logged in, it logs in with it.
    expect: function (loggedIn, cached, pin, retries, id) {
        id = Number(id || 0);
        step('Found the token ' + (loggedIn === 'true' ? 'logged in' : 'logged out') +
             (cached === 'true' ? ', its PIN cached' : ', its PIN not cached'), function () {
            checkEqual(tokenState(id), [loggedIn === 'true', cached === 'true'], 'logged in, cached');
            checkEqual(retriesLeft(id), Number(retries || 10), 'the retries left');
            if (pin && loggedIn !== 'true') api.login(id, pin);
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
            checkState(true, true);
        });
        meet('ready-' + name, 'go', name + ': the token is logged in again with the cached PIN', function () {
            try {
                api.enumerateKeys(0, '');
            } catch (e) {
                checkEqual(Number(e.message), api.errorCodes.SESSION_INVALID, 'the first call');
            }
            api.enumerateKeys(0, '');
            checkState(true, true);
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
            checkState(false, false);
        });
        meet('ready-changer', 'saved', 'Changed the PIN another process saved', function () {
            api.changePin(0, NEW_PIN, NEWER_PIN, {});
            checkState(true, true);
        });
    },

    // A damaged cache file.
    damaged: function () {
        step('The token is listed and used', function () {
            checkEqual(api.enumerateDevices(), ['0'], 'the tokens');
            checkState(false, false);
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

    // lockBound <listings> <labels>: another process holds the cache's lock and never lets go. The
    // page's first listing (page helpers) waited for it once; from then on the cache answers 101 at
    // once and the rest goes on without it, and calls that need nothing of the cache never wait.
    lockBound: function (listings, labels) {
        step('Three tokens listed again ' + listings + ' times without the cache', function () {
            var spent = timed(function () {
                for (var i = 0; i < Number(listings); ++i) checkEqual(api.enumerateDevices(), ['0', '1', '2'], 'the tokens');
            });
            checkNoWaitEach(Number(listings), spent);
            return spent + ' ms';
        });
        step(labels + ' labels read', function () {
            var spent = timed(function () {
                for (var i = 0; i < Number(labels); ++i) checkEqual(api.getDeviceLabel(i % 3), 'Kalvern Lum', 'a label');
            });
            checkNoWaitEach(Number(labels), spent);
            return spent + ' ms';
        });
        step('The cache answers 101 at once; the token is used without it', function () {
            var spent = timed(function () {
                checkState(false, false);
                api.login(0, USER_PIN);
                api.enumerateKeys(0, '');
                for (var i = 0; i < 20; ++i) {
                    checkEqual(errorOf('savePin', function () { api.savePin(0); }), api.errorCodes.CANT_LOCK, 'savePin');
                    checkEqual(errorOf('removePin', function () { api.removePin(0); }), api.errorCodes.CANT_LOCK,
                               'removePin');
                    checkEqual(errorOf('changePin', function () { api.changePin(0, USER_PIN, NEW_PIN, {}); }),
                               api.errorCodes.CANT_LOCK, 'changePin');
                }
            });
            checkNoWaitEach(60, spent);
            return spent + ' ms for 60 refused cache calls';
        });
        done();
    },

    // Formats the token whose PIN is cached.
    format: function () {
        step('Formatted the token logged in through the cache', function () {
            checkState(true, true);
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
            checkState(true, true);
        });
        meet('ready-removal', 'removed', 'The PIN removed elsewhere: not cached, logged out', function () {
            checkState(false, false);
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

    // Token 0's PIN is cached; its cached login meets a device error once, in a listing and in a
    // change listing. A device error is no refused PIN: the token is listed, logged out, and its
    // next use logs it in with the cached PIN.
    deviceError: function (serial0, serial1) {
        var EVENTS = {mode: api.ENUMERATE_DEVICES_EVENTS};
        step('A listing whose cached login met a device error', function () {
            softToken('fault', 'add', 'C_Login', '0x30', 'slot=0', 'times=1');
            checkEqual(api.enumerateDevices(), ['0', '1'], 'the tokens');
            checkEqual(api.getDeviceLabel(0), 'Kalvern Lum', 'the label, without a login');
            checkEqual(tokenState(), [true, true], 'token 0 at its next use: logged in, cached');
            checkEqual(retriesLeft(0), 10, 'the retries left');
        });
        step('Each changed slot reported on its own', function () {
            api.enumerateDevices(EVENTS);
            softToken('remove', '0');
            softToken('remove', '1');
            checkEqual(api.enumerateDevices(EVENTS), {connected: [], disconnected: ['0', '1']}, 'both removed');
            softToken('fault', 'add', 'C_Login', '0x30', 'slot=0', 'times=1');
            softToken('insert', '0', 'serial=' + serial0);
            softToken('insert', '1', 'serial=' + serial1);
            checkEqual(api.enumerateDevices(EVENTS), {connected: ['0', '1'], disconnected: []}, 'both inserted');
            checkEqual(tokenState(), [true, true], 'token 0 at its next use: logged in, cached');
            checkEqual(retriesLeft(0), 10, 'the retries left');
        });
        done();
    },

    // saveWithKey: logs token 0 in, makes a key pair (its id in followed.keyid) and saves the PIN
    // once the mark ready-save is there, then marks saved.
    saveWithKey: function () {
        logInStep();
        step('Made a key pair', function () {
            writeWorkFile('followed.keyid',
                          api.generateKeyPair(0, null, 'followed',
                                              {publicKeyAlgorithm: api.PUBLIC_KEY_ALGORITHM_GOST3410_2012_256}));
        });
        whenMarked('ready-save', function () {
            step('Saved the PIN in the cache', function () {
                api.savePin(0);
            });
            mark('saved');
            done();
        });
    },

    // Listed before another process saved the PIN: the PIN saved there is followed.
    waitForSave: function () {
        step('Listed, the PIN not cached', function () {
            checkState(false, false);
        });
        meet('ready-save', 'saved', 'The PIN saved elsewhere: cached, logged in, signs', function () {
            checkState(true, true);
            var signature = api.rawSign(0, readWorkFile('followed.keyid'), HASH, {});
            checkEqual(signature.split(':').length, 64, 'the signature bytes');
            checkEqual(retriesLeft(0), 10, 'the retries left');
        });
    },

    // cacheReplaced: logged in through the cache, marks ready-replaced and, once the mark replaced
    // is there (a link or a folder in the cache file's place), uses the token: the cache's calls
    // answer 90, the token's other calls work as with no cache.
    cacheReplaced: function () {
        step('Logged in through the cache', function () {
            checkState(true, true);
        });
        meet('ready-replaced', 'replaced', 'The cache file replaced: the cache answers 90, the token works', function () {
            checkEqual(api.getDeviceLabel(0), 'Kalvern Lum', 'the label');
            checkEqual(api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN), true, 'logged in');
            checkEqual(Number(api.getDeviceInfo(0, api.TOKEN_INFO_PINS_INFO).retriesLeft), 10, 'the retries left');
            api.enumerateKeys(0, '');
            checkEqual(errorOf('savePin', function () { api.savePin(0); }), api.errorCodes.CANNOT_SAVE_PIN_IN_CACHE,
                       'savePin');
            checkEqual(errorOf('removePin', function () { api.removePin(0); }), api.errorCodes.CANNOT_SAVE_PIN_IN_CACHE,
                       'removePin');
            checkEqual(api.enumerateDevices(), ['0', '1'], 'listed again');
            if (!api.getDeviceInfo(0, api.TOKEN_INFO_IS_LOGGED_IN)) api.login(0, USER_PIN);
            api.enumerateKeys(0, '');
        });
    },

    // A link or a folder in the cache file's place: the token is listed as with no cache.
    cacheNotAFile: function () {
        step('Listed as with no cache; the cache answers 90', function () {
            checkState(false, false);
            api.login(0, USER_PIN);
            api.enumerateKeys(0, '');
            checkEqual(errorOf('savePin', function () { api.savePin(0); }), api.errorCodes.CANNOT_SAVE_PIN_IN_CACHE,
                       'savePin');
        });
        done();
    },

    // busyWriter <token>: once the mark go is there, logs the token in, saves and removes its PIN
    // again and again until the mark done-waiter is there.
    busyWriter: function (id) {
        id = Number(id);
        meet('ready-writer' + id, 'go', 'Token ' + id + ': saved and removed its PIN while the waiter saved',
             function () {
                 var rounds = 0;
                 for (; !marked('done-waiter'); ++rounds) {
                     api.login(id, USER_PIN);
                     api.savePin(id);
                     api.removePin(id);
                 }
                 return rounds + ' rounds';
             });
    },

    // busyWaiter <saves>: once the mark go is there, saves token 0's PIN so many times beside the
    // busy writers: every save gets the lock. Marks done-waiter.
    busyWaiter: function (saves) {
        api.login(0, USER_PIN);
        meet('ready-waiter', 'go', 'Saved the PIN ' + saves + ' times beside busy writers', function () {
            try {
                for (var i = 0; i < Number(saves); ++i) api.savePin(0);
            } finally {
                mark('done-waiter');
            }
        });
    },


    // The token's PIN and the cache's entry change as one step (pin_cache_changes.sh).

    // Listed before another process saved the PIN; once the mark locked is there (another process
    // holds the cache's lock), every change of the PIN is refused before the token is touched: the
    // first after one wait, the others at once.
    changeWhileLocked: function () {
        step('Listed, the PIN not cached', function () {
            checkState(false, false);
        });
        meet('ready-locked', 'locked', 'Every change of the PIN refused while the lock is held', function () {
            var first = timed(function () {
                checkEqual(errorOf('changePin', function () { api.changePin(0, USER_PIN, NEW_PIN, {}); }),
                           api.errorCodes.CANT_LOCK, 'changePin');
            });
            var rounds = 10;
            var others = timed(function () {
                for (var i = 0; i < rounds; ++i) {
                    checkEqual(errorOf('formatToken', function () {
                        api.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: NEW_PIN});
                    }), api.errorCodes.CANT_LOCK, 'formatToken');
                    checkEqual(errorOf('changePin as administrator', function () {
                        api.changePin(0, ADMIN_PIN, NEW_PIN, {useAdminPin: true});
                    }), api.errorCodes.CANT_LOCK, 'changePin as administrator');
                }
            });
            checkNoWaitEach(2 * rounds, others);
            return 'the first after ' + first + ' ms, ' + 2 * rounds + ' others in ' + others + ' ms';
        });
    },

    // A cache file of a version this build does not know: the PIN changes and the format answer
    // as the token did.
    unknownVersionChanges: function () {
        step('Listed as with no cache', function () {
            checkState(false, false);
            api.login(0, USER_PIN);
        });
        step('Changed the PIN and formatted the token', function () {
            api.changePin(0, USER_PIN, NEW_PIN, {});
            api.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: NEWER_PIN});
            api.login(0, NEWER_PIN);
        });
        done();
    },

    // changeThenList <times>: the PIN cached, changes it although the cache cannot take the new
    // one, then lists again and again: the old PIN is never tried.
    changeThenList: function (times) {
        step('Changed the PIN the cache holds', function () {
            checkState(true, true);
            api.changePin(0, USER_PIN, NEW_PIN, {});
        });
        step('Listed ' + times + ' times, the old PIN not tried', function () {
            for (var i = 0; i < Number(times); ++i) {
                api.enumerateDevices();
                checkState(false, false);
                checkEqual(retriesLeft(0), 10, 'the retries left');
            }
        });
        done();
    },

    // listRepeatedly <times> <retries left>: lists again and again; the token's retries left stay
    // as they are after the page's first listing (page helpers).
    listRepeatedly: function (times, retries) {
        step('Listed ' + times + ' times more, no PIN tried', function () {
            for (var i = 0; i < Number(times); ++i) {
                checkState(false, false);
                checkEqual(retriesLeft(0), Number(retries), 'the retries left');
                api.enumerateDevices();
            }
        });
        done();
    },

    // Listed before another process saved the PIN; sets the user PIN as administrator once it is
    // saved: the cache takes the new PIN, with which every process logs in.
    setAfterSave: function () {
        step('Listed, the PIN not cached', function () {
            checkState(false, false);
        });
        meet('ready-so', 'saved', 'Set the user PIN as administrator; the cache holds the new one', function () {
            api.changePin(0, ADMIN_PIN, NEW_PIN, {useAdminPin: true});
            checkState(true, true);
            api.enumerateDevices();
            checkEqual(tokenState(), [true, true], 'listed again: logged in, cached');
            checkEqual(retriesLeft(0), 10, 'the retries left');
        });
    },

    // changeDespiteFailure <how> <function>: listed before another process saved the PIN; once it
    // is saved, changes the PIN (how: user, or admin as the administrator) while the token's
    // function fails once after the token took the new PIN: the change stands, and listed again
    // the page finds the token logged in with the new PIN through the cache.
    changeDespiteFailure: function (how, failing) {
        step('Listed, the PIN not cached', function () {
            checkState(false, false);
        });
        meet('ready-changer', 'saved', 'Changed the PIN (' + how + ') with ' + failing + ' failing once after it',
             function () {
                 // The change's session is opened first, after a look at the token's
                 // serial number: a failing reading of the token lands after the change.
                 if (failing === 'C_GetTokenInfo')
                     softToken('fault', 'add', failing, '0x30', 'times=1', 'skip=1');
                 else
                     softToken('fault', 'add', failing, '0x30', 'times=1');
                 if (how === 'admin')
                     api.changePin(0, ADMIN_PIN, NEW_PIN, {useAdminPin: true});
                 else
                     api.changePin(0, USER_PIN, NEW_PIN, {});
                 api.enumerateDevices();
                 checkEqual(tokenState(), [true, true], 'listed again: logged in, cached');
                 checkEqual(retriesLeft(0), 10, 'the retries left');
             });
    },

    // relistAfterDrop <token>: logs the token in and saves its PIN, marks ready-relist; once the
    // mark dropped is there (another process changed the PIN where it is not known, by a format or
    // on the keypad, and the cache dropped it), lists again: the dropped PIN is not tried.
    relistAfterDrop: function (id) {
        id = Number(id);
        step('Logged in and saved the PIN in the cache', function () {
            api.login(id, USER_PIN);
            api.savePin(id);
        });
        meet('ready-relist', 'dropped', 'Listed again after the PIN changed elsewhere: no PIN tried', function () {
            api.enumerateDevices();
            checkEqual(errorOf('enumerateKeys', function () { api.enumerateKeys(id, ''); }),
                       api.errorCodes.USER_NOT_LOGGED_IN, 'the keys');
            checkEqual(tokenState(id), [false, false], 'logged in, cached');
            checkEqual(retriesLeft(id), 10, 'the retries left');
        });
    },

    // keypadChange <token>: its PIN cached, changed on the keypad: the cache forgets the PIN,
    // which nobody here knows.
    keypadChange: function (id) {
        id = Number(id);
        step('Changed the PIN on the keypad', function () {
            checkEqual(tokenState(id), [true, true], 'logged in, cached');
            api.changePin(id, null, null, {});
            checkEqual(tokenState(id), [false, false], 'logged in, cached');
            api.enumerateDevices();
            checkEqual(tokenState(id), [false, false], 'listed again: logged in, cached');
            checkEqual(retriesLeft(id), 10, 'the retries left');
        });
        done();
    },

    // changeAtGo <name> <old> <new>: marks ready-<name>; once the mark go is there, changes the
    // PIN, which the token may refuse when another process changed it first.
    changeAtGo: function (name, oldPin, newPin) {
        meet('ready-' + name, 'go', name + ' changed the PIN', function () {
            try {
                api.changePin(0, oldPin, newPin, {});
                return 'from ' + oldPin + ' to ' + newPin;
            } catch (e) {
                checkEqual(Number(e.message), api.errorCodes.PIN_INCORRECT, 'the old PIN refused');
                return 'not: ' + oldPin + ' was not the PIN yet';
            }
        });
    },

    // changeBackAndForth <times>: once the mark go is there, changes the PIN to the new one and
    // back so many times, then marks done-changer.
    changeBackAndForth: function (times) {
        meet('ready-changer', 'go', 'Changed the PIN ' + 2 * times + ' times', function () {
            try {
                for (var i = 0; i < Number(times); ++i) {
                    api.changePin(0, USER_PIN, NEW_PIN, {});
                    api.changePin(0, NEW_PIN, USER_PIN, {});
                }
            } finally {
                mark('done-changer');
            }
        });
    },

    // Once the mark go is there, and until the mark done-changer is, has the token drop every
    // login and lists: each new device logs in with the PIN the cache holds. The listings that
    // found the token not logged in through the cache go to relister.misses.
    relistUntilChanged: function () {
        meet('ready-relister', 'go', 'Logged in again through the cache while the PIN changed', function () {
            var rounds = 0, misses = 0;
            for (; !marked('done-changer'); ++rounds) {
                softToken('drop-logins', '0');
                api.enumerateDevices();
                if (JSON.stringify(tokenState()) !== '[true,true]') ++misses;
            }
            writeWorkFile('relister.misses', String(misses));
            return rounds + ' listings, ' + misses + ' of them not logged in through the cache';
        });
    },
};

roles[ROLE].apply(null, typeof ARGS === 'undefined' ? [] : ARGS);
