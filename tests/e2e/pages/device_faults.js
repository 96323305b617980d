// The device-fault sweep (device_faults.sh), in one browser process. The work file sweep.only
// holds a regular expression over the operations' names: only those run (all when it is empty).
//
// Each case starts from the token state the shell saved ("snapshot sweep") and a setup: logged
// out, a PIN the page typed (login), or the PIN cache (saved, the plug-in restarted, the token
// logged in from the cache at the listing). For every operation and setup a clean run with the
// token's call log on is the reference: its PKCS#11 calls, its result and what it leaves. Then,
// for every call of it, a case: the token fails that call once (fault ... skip=<occurrences
// before> times=1), the operation runs, and
//   a. the page gets the failure's error code, or the work really done (the reference's result,
//      or what the token and openssl find);
//   b. the same operation at the next call works (not run after a success of a destructive one);
//   c. enumerateDevices lists the token, logged in or not as the operation leaves it;
//   d. the token's PIN retries left are as the reference leaves them.
// Results only openssl can check are written to work files and listed in checks-<n>.list for the
// shell. Every failing case prints one line "FAIL setup=.. op=.. call=<function>#<occurrence>
// rv=.. faulted=.. next=.. listing=.. login=.. retries=.. why=..".
var NEW_PIN = '24681357';
var TEXT = readWorkFile('text.txt');
var UKM = '01:02:03:04:05:06:07:08';
var ONLY = new RegExp(readWorkFile('sweep.only'));

// The constants and error codes, read once from the element flow_lib.js made; the sweep makes its
// own elements.
var K = {};
['TOKEN_INFO_IS_LOGGED_IN', 'TOKEN_INFO_IS_PIN_CACHED', 'CERT_CATEGORY_USER', 'CERT_CATEGORY_CA',
 'CERT_CATEGORY_OTHER', 'DATA_FORMAT_PLAIN', 'HASH_TYPE_SHA256', 'HASH_TYPE_GOST3411_12_256',
 'HASH_TYPE_GOST3411_12_512', 'PUBLIC_KEY_ALGORITHM_RSA', 'KEY_INFO_ALGORITHM', 'CERT_INFO_SERIAL_NUMBER',
 'ENUMERATE_DEVICES_EVENTS']
    .forEach(function (name) { K[name] = api[name]; });
var CODE_NAMES = {};
Object.keys(api.errorCodes).forEach(function (name) { CODE_NAMES[api.errorCodes[name]] = name; });
// The faults: the token's answer and the code the page must get for it.
var FAULTS = {
    device: {rv: '0x30', code: api.errorCodes.DEVICE_ERROR},         // CKR_DEVICE_ERROR
    absent: {rv: '0xe0', code: api.errorCodes.DEVICE_NOT_FOUND},     // CKR_TOKEN_NOT_PRESENT
};
// A failed session check may also answer that the session is gone, whatever the token said.
var SESSION_CHECK = 'C_GetSessionInfo';
var SESSION_INVALID = api.errorCodes.SESSION_INVALID;
destroyPlugin(api);
api = null;

function keyOf(kind) {
    return readWorkFile('User-' + kind + '.keyid');
}
// A token certificate's handle: the SHA-1 of its DER in colon hex.
function certOf(kind) {
    return readWorkFile('User-' + kind + '.sha1').trim().match(/../g).join(':');
}
var KEY256 = keyOf('gost2012_256'), KEY512 = keyOf('gost2012_512'), KEY_RSA = keyOf('rsa');
var CERT256 = certOf('gost2012_256'), CERT_RSA = certOf('rsa');
var SPARE = readWorkFile('spare.keyid');
var ISSUING_HANDLE = readWorkFile('issuing.handle');
var ROOT = readWorkFile('root.pem');
var SIGNED = readWorkFile('signed.b64');
// The text's GOST R 34.11-2012 hashes as openssl made them, in colon hex.
var HASH256 = readWorkFile('text.gost2012_256').trim(), HASH512 = readWorkFile('text.gost2012_512').trim();

// ---- What the token says, through its control commands (no PKCS#11 call).

function tokenFields() {
    var fields = {};
    softToken('token', '0').split('\n').forEach(function (line) {
        var eq = line.indexOf('=');
        if (eq > 0) fields[line.substring(0, eq)] = line.substring(eq + 1);
    });
    return fields;
}
// The token's objects as {handle, attributes: {type: hex}}, in the token's order.
function tokenObjects() {
    var objects = [];
    softToken('objects', '0').split('\n').forEach(function (line) {
        var words = line.trim().split(' ');
        if (words[0] === 'object') objects.push({handle: words[1], attributes: {}});
        else if (words.length === 2) objects[objects.length - 1].attributes[words[0]] = words[1];
    });
    return objects;
}
// The objects without their handles, in no particular order: what an operation that changes
// objects must leave (an object the plug-in takes away and makes again comes last in the token's
// order, and is still the same object).
function objectsAsStored() {
    return tokenObjects().map(function (o) { return o.attributes; }).sort(function (a, b) {
        var x = JSON.stringify(a), y = JSON.stringify(b);
        return x < y ? -1 : x > y ? 1 : 0;
    });
}
// Attribute types as the dump names them, and values as it shows them (a CK_ULONG in the token's
// byte order).
var CKA_CLASS = '0x0', CKA_KEY_TYPE = '0x100', CKA_ID = '0x102', CKA_CERTIFICATE_CATEGORY = '0x87';
var CKO_PUBLIC_KEY = '0200000000000000', CKO_PRIVATE_KEY = '0300000000000000';
var CKK_RSA = '0000000000000000', CKK_GOSTR3410 = '3000000000000000', CKK_KL_GOSTR3410_512 = '031032d400000000';
var CATEGORY_OTHER = '0300000000000000';

// ---- Checks the shell makes with openssl: "<tag> <kind> <words>" lines, the material in work
// files named after the tag. They go out after each operation and setup, in checks-<n>.list
// numbered from 1, so that the shell checks them while the sweep goes on.
var checks = [], checkLists = 0;
function opensslCheck(tag, kind, words) {
    checks.push(tag + ' ' + kind + (words ? ' ' + words : ''));
}
function handChecksOver() {
    if (checks.length === 0) return;
    writeWorkFile('checks-' + ++checkLists + '.list', checks.join('\n') + '\n');
    checks = [];
}
// A CMS message given in Base64 as PEM, for openssl.
function writeCms(name, base64) {
    var body = base64.replace(/\s/g, '').match(/.{1,64}/g) || [];
    writeWorkFile(name, '-----BEGIN CMS-----\n' + body.join('\n') + '\n-----END CMS-----\n');
}
// A CMS SignedData over TEXT; `form` attached or detached.
function signedMessage(form, signers) {
    return cmsMessage('cms', form + ' ' + signers);
}
// A CMS message for openssl to check as the kind of check says.
function cmsMessage(kind, words) {
    return function (result, tag) {
        if (typeof result !== 'string' || result.length === 0) return 'no message';
        writeCms(tag + '.pem', result);
        opensslCheck(tag, kind, words);
        return '';
    };
}
// A result known beforehand: the plaintext of a message, the hash openssl made.
function equals(known) {
    return function (result) {
        return result === known ? '' : 'result ' + difference(result, known) + ' (as known beforehand)';
    };
}
// A bare signature of the hash of TEXT by the token key of the kind.
function rawSignature(kind) {
    return function (result, tag) {
        if (!/^[0-9a-f]{2}(:[0-9a-f]{2})+$/.test(result)) return 'no signature in colon hex';
        writeWorkFile(tag + '.sig', result);
        opensslCheck(tag, 'raw', kind);
        return '';
    };
}
// A key pair of the key type with the id given back: a private and a public key on the token.
function newKeyPair(keyType) {
    return function (result) {
        if (typeof result !== 'string' || result.length === 0) return 'no key id';
        var id = result.replace(/:/g, '');
        var classes = tokenObjects().filter(function (o) {
            return o.attributes[CKA_ID] === id && o.attributes[CKA_KEY_TYPE] === keyType;
        }).map(function (o) { return o.attributes[CKA_CLASS]; }).sort();
        return JSON.stringify(classes) === JSON.stringify([CKO_PUBLIC_KEY, CKO_PRIVATE_KEY]) ? ''
            : 'the token holds ' + classes.length + ' key(s) of the id, not the pair';
    };
}

// ---- The operations: every scripting method, with the variants whose path differs (one that
// makes no token call in its clean run makes no case). Fields: name; setups it runs in;
// run(element); check(result, tag, ref) for results that differ from run to run ('' when right;
// the others must equal the clean run's); after(element) for what a success leaves on the token
// or in the plug-in (must equal what the clean run left); destructive (not repeated after a
// success); prep() before the operation, outside the call log; absent (the token also reported
// gone once at each distinct call); mayLeaveOut (a token reported gone may be left out of the
// result, which is then empty).
//
// Operations that need no login run logged out and with a typed PIN. The PIN cache setup runs
// only where the cache changes the path: the operations that read or write the cache themselves
// (the listing, the PIN and login operations, formatting, the login state and PIN information)
// and two of those that need a login (sign-gost, enumerateKeys), for a login that a failure loses
// and the cache gives back. Every other operation that needs a login makes the same calls with
// the PIN cache as with a typed PIN.
var OUT = ['out'], TYPED = ['typed'], BOTH = ['out', 'typed'], ALL = ['out', 'typed', 'cache'];
var LOGGED = ['typed', 'cache'];
function isPinCached(el) {
    return el.getDeviceInfo(0, K.TOKEN_INFO_IS_PIN_CACHED);
}
var OPERATIONS = [
    // A token that answers "not present" while it is listed is left out of that listing, as a token
    // pulled out is; the login typed for it goes with it (the cache logs in again).
    {name: 'enumerateDevices', setups: ALL, absent: true, mayLeaveOut: true,
     run: function (el) { return el.enumerateDevices(); }},
    {name: 'enumerateDevices-events', setups: BOTH,
     run: function (el) { return el.enumerateDevices({mode: K.ENUMERATE_DEVICES_EVENTS}); }},
    // A change of the token's slot waits to be looked at: a look that fails may have taken it from
    // the module, so the next one reads every slot.
    {name: 'enumerateDevices-changed', setups: BOTH, destructive: true, prep: function () { softToken('event', '0'); },
     run: function (el) { return el.enumerateDevices({mode: K.ENUMERATE_DEVICES_EVENTS}); }},
    {name: 'getDeviceLabel', setups: BOTH, run: function (el) { return el.getDeviceLabel(0); }},
    {name: 'getDeviceModel', setups: BOTH, run: function (el) { return el.getDeviceModel(0); }},
    {name: 'getDeviceType', setups: BOTH, run: function (el) { return el.getDeviceType(0); }},
    {name: 'login', setups: OUT, destructive: true, absent: true,
     run: function (el) { return el.login(0, USER_PIN); }},
    {name: 'logout', setups: LOGGED, destructive: true, run: function (el) { return el.logout(0); }},
    {name: 'savePin', setups: LOGGED, run: function (el) { return el.savePin(0); }, after: isPinCached},
    {name: 'removePin', setups: LOGGED, destructive: true, run: function (el) { return el.removePin(0); },
     after: isPinCached},
    {name: 'changePin-user', setups: ALL, destructive: true,
     run: function (el) { return el.changePin(0, USER_PIN, NEW_PIN, {}); },
     after: function (el) { return [tokenFields().userpin, isPinCached(el)]; }},
    {name: 'changePin-admin', setups: OUT, destructive: true,
     run: function (el) { return el.changePin(0, ADMIN_PIN, NEW_PIN, {useAdminPin: true}); },
     after: function () { return tokenFields().userpin; }},
    // Two retries of the user PIN used up before, so that the unblocking shows.
    {name: 'unblockUserPin', setups: OUT, prep: function () { softToken('token', '0', 'userleft=8'); },
     run: function (el) { return el.unblockUserPin(0, ADMIN_PIN); }},
    {name: 'formatToken', setups: ALL, destructive: true,
     run: function (el) { return el.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: USER_PIN, label: 'Formatted'}); },
     after: function () {
         var t = tokenFields();
         return [objectsAsStored(), t.label, t.userpin, t.sopin];
     }},

    {name: 'enumerateKeys', setups: LOGGED, absent: true, run: function (el) { return el.enumerateKeys(0, ''); }},
    {name: 'enumerateKeys-marker', setups: TYPED,
     run: function (el) { return el.enumerateKeys(0, 'User-gost2012_256'); }},
    {name: 'generateKeyPair-gost2001', setups: TYPED, check: newKeyPair(CKK_GOSTR3410),
     run: function (el) {
         return el.generateKeyPair(0, null, 'Swept', {publicKeyAlgorithm: KEY_KINDS.gost2001.algorithm});
     }},
    {name: 'generateKeyPair-gost2012_256', setups: TYPED, check: newKeyPair(CKK_GOSTR3410),
     run: function (el) {
         return el.generateKeyPair(0, null, 'Swept', {publicKeyAlgorithm: KEY_KINDS.gost2012_256.algorithm});
     }},
    {name: 'generateKeyPair-gost2012_512', setups: TYPED, check: newKeyPair(CKK_KL_GOSTR3410_512),
     run: function (el) {
         return el.generateKeyPair(0, null, 'Swept', {publicKeyAlgorithm: KEY_KINDS.gost2012_512.algorithm});
     }},
    {name: 'generateKeyPair-rsa', setups: TYPED, check: newKeyPair(CKK_RSA),
     run: function (el) {
         return el.generateKeyPair(0, null, 'Swept',
                                   {publicKeyAlgorithm: K.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 512});
     }},
    {name: 'getKeyLabel', setups: TYPED, run: function (el) { return el.getKeyLabel(0, KEY256); }},
    {name: 'setKeyLabel', setups: TYPED, run: function (el) { return el.setKeyLabel(0, SPARE, 'Relabelled'); },
     after: objectsAsStored},
    {name: 'getKeyInfo-gost', setups: TYPED,
     run: function (el) { return el.getKeyInfo(0, KEY256, K.KEY_INFO_ALGORITHM); }},
    {name: 'getKeyInfo-rsa', setups: TYPED,
     run: function (el) { return el.getKeyInfo(0, KEY_RSA, K.KEY_INFO_ALGORITHM); }},
    {name: 'getPublicKeyValue-gost2012_256', setups: TYPED,
     run: function (el) { return el.getPublicKeyValue(0, KEY256, {}); }},
    {name: 'getPublicKeyValue-gost2012_512', setups: TYPED,
     run: function (el) { return el.getPublicKeyValue(0, KEY512, {}); }},
    {name: 'deleteKeyPair', setups: TYPED, destructive: true, run: function (el) { return el.deleteKeyPair(0, SPARE); },
     after: objectsAsStored},

    // A certificate of a key pair the token does not hold gets an id drawn at random: the one
    // imported (the only certificate of the category "other") is compared without it.
    {name: 'importCertificate', setups: TYPED, destructive: true,
     run: function (el) { return el.importCertificate(0, readWorkFile('signer.pem'), K.CERT_CATEGORY_OTHER); },
     after: function () {
         return objectsAsStored().map(function (o) {
             if (o[CKA_CERTIFICATE_CATEGORY] === CATEGORY_OTHER) delete o[CKA_ID];
             return o;
         });
     }},
    {name: 'enumerateCertificates-user', setups: BOTH,
     run: function (el) { return el.enumerateCertificates(0, K.CERT_CATEGORY_USER); }},
    {name: 'enumerateCertificates-ca', setups: BOTH,
     run: function (el) { return el.enumerateCertificates(0, K.CERT_CATEGORY_CA); }},
    {name: 'deleteCertificate', setups: TYPED, destructive: true,
     run: function (el) { return el.deleteCertificate(0, ISSUING_HANDLE); }, after: objectsAsStored},
    {name: 'parseCertificate', setups: BOTH, run: function (el) { return el.parseCertificate(0, CERT256); }},
    {name: 'parseCertificateFromString', setups: OUT,
     run: function (el) { return el.parseCertificateFromString(readWorkFile('signer.pem')); }},
    {name: 'getKeyByCertificate', setups: TYPED, run: function (el) { return el.getKeyByCertificate(0, CERT256); }},
    {name: 'getCertificate', setups: BOTH, run: function (el) { return el.getCertificate(0, CERT256); }},
    {name: 'getCertificateInfo', setups: BOTH,
     run: function (el) { return el.getCertificateInfo(0, CERT256, K.CERT_INFO_SERIAL_NUMBER); }},

    {name: 'sign-gost', setups: LOGGED, absent: true, check: signedMessage('attached', 1),
     run: function (el) { return el.sign(0, CERT256, TEXT, K.DATA_FORMAT_PLAIN, {}); }},
    {name: 'sign-gost-hardware-detached', setups: TYPED, check: signedMessage('detached', 1),
     run: function (el) {
         return el.sign(0, CERT256, TEXT, K.DATA_FORMAT_PLAIN, {detached: true, useHardwareHash: true});
     }},
    {name: 'sign-rsa', setups: TYPED, check: signedMessage('attached', 1),
     run: function (el) {
         return el.sign(0, CERT_RSA, TEXT, K.DATA_FORMAT_PLAIN, {rsaHashAlgorithm: K.HASH_TYPE_SHA256});
     }},
    {name: 'sign-cosign', setups: TYPED, check: signedMessage('attached', 2),
     run: function (el) { return el.sign(0, CERT256, '', K.DATA_FORMAT_PLAIN, {CMS: SIGNED}); }},
    {name: 'verify', setups: BOTH, run: function (el) { return el.verify(0, SIGNED, {CA: [ROOT]}); }},
    {name: 'verify-hardware', setups: BOTH,
     run: function (el) { return el.verify(0, SIGNED, {CA: [ROOT], useHardwareHash: true}); }},
    {name: 'authenticate', setups: TYPED, check: cmsMessage('challenge'),
     run: function (el) { return el.authenticate(0, CERT256, 'sweep-challenge'); }},

    // To the openssl signer, whose key the shell has.
    {name: 'cmsEncrypt', setups: TYPED, check: cmsMessage('enveloped'),
     run: function (el) { return el.cmsEncrypt(0, '', [readWorkFile('signer.pem')], TEXT, {}); }},
    {name: 'cmsDecrypt-gost', setups: TYPED, check: equals(TEXT),
     run: function (el) { return el.cmsDecrypt(0, KEY256, readWorkFile('enveloped-gost2012_256.b64'), {}); }},
    {name: 'cmsDecrypt-rsa', setups: TYPED, check: equals(TEXT),
     run: function (el) { return el.cmsDecrypt(0, KEY_RSA, readWorkFile('enveloped-rsa.b64'), {}); }},
    {name: 'createPkcs10', setups: TYPED,
     check: function (result, tag) {
         if (typeof result !== 'string' || result.indexOf('CERTIFICATE REQUEST') < 0) return 'no request';
         writeWorkFile(tag + '.csr', result);
         opensslCheck(tag, 'req');
         return '';
     },
     run: function (el) {
         return el.createPkcs10(0, KEY256, [{rdn: 'commonName', value: 'Swept'}], {keyUsage: ['digitalSignature']},
                                {hashAlgorithm: K.HASH_TYPE_GOST3411_12_256});
     }},

    {name: 'digest-hardware', setups: BOTH, check: equals(HASH256),
     run: function (el) { return el.digest(0, K.HASH_TYPE_GOST3411_12_256, TEXT, {useHardwareHash: true}); }},
    {name: 'digest-hardware-512', setups: BOTH, check: equals(HASH512),
     run: function (el) { return el.digest(0, K.HASH_TYPE_GOST3411_12_512, TEXT, {useHardwareHash: true}); }},
    {name: 'digest-software', setups: BOTH, check: equals(HASH256),
     run: function (el) { return el.digest(0, K.HASH_TYPE_GOST3411_12_256, TEXT, {}); }},
    {name: 'rawSign-gost2012_256', setups: TYPED, check: rawSignature('gost2012_256'),
     run: function (el) { return el.rawSign(0, KEY256, HASH256, {}); }},
    {name: 'rawSign-gost2012_512', setups: TYPED, check: rawSignature('gost2012_512'),
     run: function (el) { return el.rawSign(0, KEY512, HASH512, {}); }},
    {name: 'derive', setups: TYPED,
     run: function (el) { return el.derive(0, KEY256, readWorkFile('peer.value').trim(), {ukm: UKM}); }},
    {name: 'getJournal', setups: TYPED,
     check: function (result, tag, ref) {
         if (!result || typeof result.journal !== 'string' || typeof result.signature !== 'string') return 'no journal';
         if (ref.result && result.journal !== ref.result.journal) return 'another journal';
         writeWorkFile(tag + '.journal', result.journal);
         writeWorkFile(tag + '.sig', result.signature);
         opensslCheck(tag, 'journal');
         return '';
     },
     run: function (el) { return el.getJournal(0, KEY256, {}); }},
];
for (var selector = 0; selector <= 13; ++selector) {
    (function (n) {
        // Selectors 1, 2 and 13 read the login state or the PIN information, through the cache.
        var cached = n === 1 || n === 2 || n === 13;
        OPERATIONS.push({name: 'getDeviceInfo-' + n, setups: cached ? ALL : BOTH, absent: n === 1 || n === 13,
                         run: function (el) { return el.getDeviceInfo(0, n); }});
    })(selector);
}

// ---- Setups. Every case starts from the saved token state, with no PIN in the cache and a
// freshly started plug-in; the setup gives the element the case works with.
function reset() {
    var cleaner = createPlugin(MIME_TYPE);
    try {
        cleaner.enumerateDevices();
        cleaner.removePin(0);
    } catch (e) {
        // nothing cached, or no token listed: nothing to remove
    }
    destroyPlugin(cleaner);
    restartPlugin();
    softToken('snapshot', 'restore', 'sweep');
}
var SETUPS = {
    out: function () {
        var el = createPlugin(MIME_TYPE);
        el.enumerateDevices();
        return el;
    },
    typed: function () {
        var el = createPlugin(MIME_TYPE);
        el.enumerateDevices();
        el.login(0, USER_PIN);
        return el;
    },
    cache: function () {
        var saver = createPlugin(MIME_TYPE);
        saver.enumerateDevices();
        saver.login(0, USER_PIN);
        saver.savePin(0);
        destroyPlugin(saver);
        restartPlugin();
        var el = createPlugin(MIME_TYPE);
        el.enumerateDevices();
        return el;
    },
};
function start(setup, op) {
    reset();
    var el = SETUPS[setup]();
    if (op.prep) op.prep();
    return el;
}

// ---- One call of an operation and what came of it.
function attempt(op, el) {
    try {
        return {ok: true, value: op.run(el)};
    } catch (e) {
        var code = Number(e.message);
        return isNaN(code) ? {ok: false, text: e.message} : {ok: false, code: code};
    }
}
function shown(value, room) {
    var text = JSON.stringify(value);
    if (text === undefined) text = String(value);
    room = room || 60;
    return text.length > room ? text.substring(0, room - 3) + '...' : text;
}
// How a value differs from the reference's, in a few words: the entries a list lacks or has more
// of (an entry twice counts twice), the keys whose values differ, or both values shortened.
function difference(got, want) {
    if (Array.isArray(got) && Array.isArray(want)) {
        // The entries of `list` beyond those of `other`, each as often as it is there more.
        var beyond = function (list, other) {
            var left = other.map(function (v) { return JSON.stringify(v); });
            return list.map(function (v) { return JSON.stringify(v); }).filter(function (v) {
                var at = left.indexOf(v);
                if (at < 0) return true;
                left.splice(at, 1);
                return false;
            });
        };
        var lacks = beyond(want, got), more = beyond(got, want);
        var words = [];
        if (lacks.length) {
            words.push('lacks ' + lacks.length + ' of ' + want.length + ' (' + shown(lacks[0], 24) + ')');
        }
        if (more.length) words.push('has ' + more.length + ' more (' + shown(more[0], 24) + ')');
        return words.length ? words.join(', ') : 'the same entries in another order';
    }
    if (got && want && typeof got === 'object' && typeof want === 'object') {
        var keys = Object.keys(want).concat(Object.keys(got).filter(function (k) { return !(k in want); }));
        return 'differs in ' + keys.filter(function (k) {
            return JSON.stringify(got[k]) !== JSON.stringify(want[k]);
        }).join(',');
    }
    return shown(got) + ', the clean run ' + shown(want);
}
function told(outcome) {
    if (outcome.ok) return 'ok';
    if (outcome.code === undefined) return 'exception(' + outcome.text.replace(/\s+/g, '_') + ')';
    return 'error-' + outcome.code + '(' + (CODE_NAMES[outcome.code] || 'unnamed') + ')';
}
// What is wrong with a successful call: '' when the result (and what it leaves) is the
// reference's or, for results that differ from run to run, passes the operation's check.
function wrongWithSuccess(op, ref, outcome, el, tag) {
    var problem = op.check ? op.check(outcome.value, tag, ref)
        : JSON.stringify(outcome.value) === JSON.stringify(ref.result) ? ''
        : 'result ' + difference(outcome.value, ref.result);
    if (problem || !op.after) return problem;
    var after = op.after(el);
    return JSON.stringify(after) === JSON.stringify(ref.after) ? ''
        : 'left ' + difference(after, ref.after);
}
function loggedIn(el) {
    return el.getDeviceInfo(0, K.TOKEN_INFO_IS_LOGGED_IN);
}
function retries() {
    var t = tokenFields();
    return t.userleft + '/' + t.soleft;
}
// What the listing after an operation finds: '' when it lists the token.
function listing(el) {
    var outcome = attempt({run: function () { return el.enumerateDevices(); }}, el);
    if (!outcome.ok) return told(outcome);
    // Device ids are unsigned: they reach the page as decimal texts.
    return outcome.value.map(Number).indexOf(0) >= 0 ? '' : 'token-missing';
}

// ---- The clean runs.
function record(setup, op) {
    var el = null, ref = null, problem = '';
    try {
        el = start(setup, op);
        softToken('log', 'clear');
        softToken('log', 'on');
        var outcome = attempt(op, el);
        softToken('log', 'off');
        var calls = softToken('log').split('\n').filter(function (line) { return line.length > 0; })
            .map(function (line) { return line.split(' ')[0]; });
        ref = {calls: calls, result: outcome.value};
        problem = outcome.ok ? '' : 'the clean run failed: ' + told(outcome);
        if (!problem && op.check) problem = op.check(outcome.value, 'ref.' + setup + '.' + op.name + '.clean', ref);
        if (!problem && op.after) ref.after = op.after(el);
        if (!problem) {
            var listed = listing(el);
            if (listed) problem = 'the listing after the clean run: ' + listed;
        }
        if (!problem) {
            ref.login = loggedIn(el);
            ref.retries = retries();
        }
    } catch (e) {
        problem = 'the clean run broke off: ' + e.message;
    }
    if (el) destroyPlugin(el);
    if (problem) {
        failed.push('ref.' + setup + '.' + op.name);
        print('FAIL setup=' + setup + ' op=' + op.name + ' call=none why=' + problem);
        return null;
    }
    return ref;
}

// ---- The cases.
var cases = [];    // "<id> <description>"
var failed = [];   // ids of the cases that failed here, and of the clean runs that failed
function sweepCase(setup, op, ref, fault, call, occurrence) {
    var id = 'c' + (cases.length + 1);
    var description = 'setup=' + setup + ' op=' + op.name + ' call=' + call + '#' + occurrence + ' rv=' + fault.rv;
    cases.push(id + ' ' + description);
    var el = null, why = [];
    var got = {faulted: '-', next: 'not-run', listing: '-', login: '-', retries: '-'};
    try {
        el = start(setup, op);
        softToken('fault', 'add', call, fault.rv, 'skip=' + (occurrence - 1), 'times=1');
        var first = attempt(op, el);
        // A rule that fired once is gone.
        if (softToken('faults').trim() !== '') why.push('the fault did not fire');
        softToken('fault', 'clear');
        judge(op, ref, {setup: setup, fault: fault, call: call, id: id}, el, first, got, why);
        got.retries = retries();
        if (got.retries !== ref.retries) why.push('retries left ' + got.retries + ', not ' + ref.retries);
    } catch (e) {
        why.push('the case broke off: ' + e.message);
    }
    if (el) destroyPlugin(el);
    if (why.length === 0) return;
    failed.push(id);
    print('FAIL ' + description + ' faulted=' + got.faulted + ' next=' + got.next + ' listing=' + got.listing +
          ' login=' + got.login + ' retries=' + got.retries + ' why=' + why.join('; '));
}

// Checks a to c of a case whose faulted call answered `first`: what the page got at each step goes
// to `got`, each problem to `why`.
function judge(op, ref, c, el, first, got, why) {
    got.faulted = told(first);
    var expected = c.call === SESSION_CHECK ? [c.fault.code, SESSION_INVALID] : [c.fault.code];
    var leftOut = op.mayLeaveOut && c.fault === FAULTS.absent && first.ok && JSON.stringify(first.value) === '[]';
    var wantLogin = leftOut && c.setup === 'typed' ? false : ref.login;
    if (leftOut) {
        got.faulted = 'left-out';
    } else if (first.ok) {
        var wrong = wrongWithSuccess(op, ref, first, el, c.id + '.faulted');
        if (wrong) {
            got.faulted = 'wrong';
            why.push('faulted call: ' + wrong);
        }
    } else if (expected.indexOf(first.code) < 0) {
        why.push('faulted call: ' + told(first) + ', not ' +
                 expected.map(function (code) { return told({code: code}); }).join(' or '));
    }
    var last = first;
    if (!first.ok || !op.destructive) {
        // A page told that its session is gone logs in again.
        if (first.code === SESSION_INVALID && c.setup === 'typed') {
            attempt({run: function () { el.login(0, USER_PIN); }}, el);
        }
        last = attempt(op, el);
        got.next = told(last);
        if (!last.ok) {
            why.push('next call: ' + told(last));
        } else {
            var wrongNext = wrongWithSuccess(op, ref, last, el, c.id + '.next');
            if (wrongNext) {
                got.next = 'wrong';
                why.push('next call: ' + wrongNext);
            }
        }
    }
    var listed = listing(el);
    got.listing = listed || 'ok';
    if (listed) why.push('listing: ' + listed);
    // After a call that failed the login state is not judged: that call has failed already.
    if (last.ok && !listed) {
        var now = attempt({run: loggedIn}, el);
        got.login = now.ok ? String(now.value) : told(now);
        if (!now.ok || now.value !== wantLogin) why.push('logged in: ' + got.login + ', not ' + wantLogin);
    }
}

var began = Date.now();
OPERATIONS.filter(function (op) { return ONLY.test(op.name); }).forEach(function (op) {
    op.setups.forEach(function (setup) {
        var ref = record(setup, op);
        if (!ref) return;
        var before = cases.length, failedBefore = failed.length, since = Date.now();
        var seen = {};
        ref.calls.forEach(function (call) {
            seen[call] = (seen[call] || 0) + 1;
            sweepCase(setup, op, ref, FAULTS.device, call, seen[call]);
        });
        if (op.absent) {
            Object.keys(seen).forEach(function (call) { sweepCase(setup, op, ref, FAULTS.absent, call, 1); });
        }
        handChecksOver();
        print('  page:    ' + op.name + ' (' + setup + '): ' + ref.calls.length + ' calls, ' + (cases.length - before) +
              ' cases, ' + (failed.length - failedBefore) + ' failed, ' + (Date.now() - since) + ' ms');
    });
});
writeWorkFile('sweep.cases', cases.join('\n') + '\n');
writeWorkFile('sweep.failed', failed.join('\n') + '\n');
handChecksOver();
print('  page:    ' + cases.length + ' cases in ' + ((Date.now() - began) / 1000).toFixed(1) + ' s, ' + failed.length +
      ' failed in the page');
done();
