// One browser process of the load flow (load.sh). LOAD, set by a script run before the page, gives
// the process's number, the number of processes, its elements, the rounds of each element and the
// run: 'clean', 'faults' (process 0 injects device errors, LOAD.faultTimes at each of three calls,
// then drops the logins) or 'removal' (process 0 removes the token). Process 0 does so only once
// every process has started its rounds, which each marks with load-<process>.ready. The token is
// logged in through the PIN cache. Each element signs texts of its own, a queued detached sign and
// then a queued verify of the signature and its chain, round after round, and after each
// signature the element makes a synchronous token digest. Every call must end in exactly one
// result or one coded error. The token digests are of load.text, whose GOST R 34.11-2012 digest
// openssl wrote to load.digest. The page writes load-<process>.result, "<count> <what>" lines,
// and for each element its last verified signature and text (load-<process>-<element>.b64, .txt).
var CERT_ID = certificateNamed('User-gost2012_256');
var DIGEST_TEXT = readWorkFile('load.text');
var DIGEST = readWorkFile('load.digest').trim();
var CA = [readWorkFile('root.pem'), readWorkFile('issuing.pem')];
var DEVICE_ERROR = '0x30';                         // CKR_DEVICE_ERROR
var FAULTS = ['C_SignInit', 'C_Sign', 'C_DigestFinal'];
var tally = {};
var calls = 0, answered = 0;

function count(what) {
    tally[what] = (tally[what] || 0) + 1;
}

// A call's two callbacks; the call must be answered once, an error with a code and a message.
function callbacks(what, onResult, onError) {
    var answeredOnce = false;
    ++calls;
    function answer() {
        if (answeredOnce) fail(what + ' answered twice');
        answeredOnce = true;
        ++answered;
    }
    return [function (value) {
        answer();
        onResult(value);
    }, function (code, text) {
        answer();
        check(typeof code === 'number' && typeof text === 'string' && text.length > 0, what + ': a coded error');
        count(what + ' error ' + code);
        onError();
    }];
}

function tokenDigest(element) {
    try {
        var digest = element.digest(0, api.HASH_TYPE_GOST3411_12_256, DIGEST_TEXT, {useHardwareHash: true});
        checkEqual(digest, DIGEST, 'a token digest');
        count('digest');
    } catch (e) {
        var code = Number(e.message);
        if (isNaN(code)) throw e;
        count('digest error ' + code);
    }
}

// What process 0 does to the token while the elements work, from set rounds of its first
// element on; a step that gives false is tried again at the next round.
var trouble = {
    clean: [],
    faults: [[Math.floor(LOAD.rounds / 4), function () {
        FAULTS.forEach(function (f) {
            softToken('fault', 'add', f, DEVICE_ERROR, 'slot=0', 'times=' + LOAD.faultTimes);
        });
        count('faults injected');
    }], [Math.floor(LOAD.rounds / 2), function () {
        // The logins are dropped once every fault has been used.
        if (softToken('faults').trim() !== '') return false;
        softToken('drop-logins', '0');
        count('logins dropped');
    }]],
    removal: [[Math.floor(LOAD.rounds / 2), function () {
        softToken('remove', '0');
        count('token removed');
    }]],
}[LOAD.run];

// Whether every process has started its rounds: a process setting out (its certificate looked up
// through calls it does not count) must not meet the trouble.
var everyProcessStarted = false;
function allStarted() {
    if (everyProcessStarted) return true;
    try {
        for (var p = 0; p < LOAD.processes; ++p) readWorkFile('load-' + p + '.ready');
        everyProcessStarted = true;
    } catch (e) {
        // a process has not marked it yet
    }
    return everyProcessStarted;
}

// Makes the trouble due at the round, if any; false when it must wait for the other processes.
function troubleAt(round) {
    if (LOAD.process !== 0 || trouble.length === 0 || round < trouble[0][0]) return true;
    if (!allStarted()) return false;
    if (trouble[0][1]() !== false) trouble.shift();
    return true;
}

var chains = LOAD.elements;
function chainEnded() {
    if (--chains > 0) return;
    // A callback that came twice would come now.
    setTimeout(function () {
        checkEqual(answered, calls, 'calls answered');
        var lines = Object.keys(tally).sort().map(function (what) { return tally[what] + ' ' + what; });
        lines.push(calls + ' calls');
        writeWorkFile('load-' + LOAD.process + '.result', lines.join('\n') + '\n');
        done();
    }, 50);
}

function runElement(index) {
    var element = createPlugin(MIME_TYPE);
    var name = 'load-' + LOAD.process + '-' + index;
    var round = 0, last = null;
    function next() {
        if (index === 0 && !troubleAt(round)) {
            setTimeout(next, 10);  // asks again until the other processes have started
            return;
        }
        if (round === LOAD.rounds) {
            if (last) {
                writeWorkFile(name + '.b64', last.cms);
                writeWorkFile(name + '.txt', last.text);
            }
            chainEnded();
            return;
        }
        var text = 'process ' + LOAD.process + ', element ' + index + ', round ' + round++;
        var signed = callbacks('sign', function (cms) {
            count('signed');
            tokenDigest(element);
            var verified = callbacks('verify', function (verdict) {
                checkEqual(verdict, true, 'the verdict on "' + text + '"');
                count('verified');
                last = {cms: cms, text: text};
                next();
            }, next);
            element.verify(0, cms, {data: text, CA: CA}, verified[0], verified[1]);
        }, next);
        element.sign(0, CERT_ID, text, api.DATA_FORMAT_PLAIN, {detached: true, addUserCertificate: true}, signed[0], signed[1]);
    }
    next();
}

for (var i = 0; i < LOAD.elements; ++i) runElement(i);
writeWorkFile('load-' + LOAD.process + '.ready', '');
