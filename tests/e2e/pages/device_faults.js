// The device-fault sweep (device_faults.sh), in one browser process. The work file sweep.only
// holds a regular expression over the operations' names: only those run (all when it is empty).
//
// Each case starts from the token state the shell saved ("snapshot sweep") and a setup: logged
// out, a PIN the page typed (login), or the PIN cache (saved, the plug-in restarted, the token
// logged in from the cache at the listing); the officer's PIN steps also run logged out with a
// session of the process that the plug-in lost track of (leftover). For every operation and setup
// a clean run with the token's call log on is the reference: its PKCS#11 calls, its result and
// what it leaves. Then, for every call of it, a case: the token fails that call once (fault ...
// skip=<occurrences before> times=1), the operation runs, and
//   a. the page gets the failure's error code, or the work really done (the reference's result,
//      or what the token and openssl find); told of a failure, it finds the token's objects as the
//      operation found them;
//   b. the same operation at the next call works (not run after a success of a destructive one);
//   c. enumerateDevices lists the token, logged in or not as the operation leaves it;
//   d. the token's PIN retries left are as the reference leaves them.
// A token also does the work of a call now and then and loses its answer: for every call of the
// clean run that made, changed or destroyed an object, a case whose fault acts first (fault ...
// acted), and
//   a. the page gets the failure's error code where the token's objects changed (as a plain fault
//      is judged where they did not: a session object);
//   b. the page's listing of keys, their labels and its certificates of each category show what
//      the token holds, before and after c;
//   c. the same operation again answers what fits what the token holds (op.again), or works;
//   d. the listing, the login state and the PIN retries left as above.
// The officer's PIN steps are also swept with their login and logout acting first; no object
// changes there, so those cases are judged as plain faults.
// Another program also ends the token's logins now and then: for the operations that look at
// private objects, a case for every call of the clean run whose rule ends the logins just before
// the call (fault ... logout), judged as a plain fault whose code is the lost login (a loss met by
// no call of the operation is told once, at the next call).
// Results only openssl can check are written to work files and listed in checks-<n>.list for the
// shell. Every failing case prints one line "FAIL setup=.. op=.. call=<function>#<occurrence>
// rv=.. faulted=.. next=.. listing=.. login=.. retries=.. why=..", an acting one "FAIL ... rv=..
// acted=1 faulted=.. reads=.. next=.. reread=.. listing=.. login=.. retries=.. why=..".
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
var CODES = {}, CODE_NAMES = {};
Object.keys(api.errorCodes).forEach(function (name) {
    CODES[name] = api.errorCodes[name];
    CODE_NAMES[api.errorCodes[name]] = name;
});
// The faults: the token's answer and the code the page must get for it.
var FAULTS = {
    device: {rv: '0x30', code: CODES.DEVICE_ERROR},         // CKR_DEVICE_ERROR
    absent: {rv: '0xe0', code: CODES.DEVICE_NOT_FOUND},     // CKR_TOKEN_NOT_PRESENT
    // Another program ends the token's logins just before the call, which then runs as the token
    // would: the page gets the lost login or the work done.
    logout: {rv: '0', code: CODES.SESSION_INVALID, logout: true},
};
// The calls that make, change or destroy an object, swept with a fault that acts first.
var ACTING_CALLS = ['C_CreateObject', 'C_GenerateKeyPair', 'C_SetAttributeValue', 'C_DestroyObject'];
// A failed session check may also answer that the session is gone, whatever the token said.
var SESSION_CHECK = 'C_GetSessionInfo';
var SESSION_INVALID = api.errorCodes.SESSION_INVALID;
destroyPlugin(api);
api = null;

function keyOf(kind) {
    return readWorkFile('User-' + kind + '.keyid');
}
// Hexadecimal text in colon hex ("0a1b" as "0a:1b").
function colonHex(hex) {
    return (hex.match(/../g) || []).join(':');
}
// The certificates the sweep may find on the token, by their DER in hex: their names and handles
// (a token certificate's handle is the SHA-1 of its DER in colon hex), as the shell computed them.
var KNOWN_CERTIFICATES = {};
readWorkFile('certificates.known').split('\n').forEach(function (line) {
    var words = line.split(' ');
    if (words.length === 3) KNOWN_CERTIFICATES[words[2]] = {name: words[0], handle: colonHex(words[1])};
});
function certOf(name) {
    var ders = Object.keys(KNOWN_CERTIFICATES).filter(function (der) { return KNOWN_CERTIFICATES[der].name === name; });
    return KNOWN_CERTIFICATES[ders[0]].handle;
}
var KEY256 = keyOf('gost2012_256'), KEY512 = keyOf('gost2012_512'), KEY_RSA = keyOf('rsa');
var CERT256 = certOf('User-gost2012_256'), CERT_RSA = certOf('User-rsa');
// A user certificate another program stored as a private object.
var PRIVATE_HANDLE = certOf('private');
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
// The token's objects as the control tool dumps them, and as {handle, attributes: {type: hex}}
// in the token's order.
function tokenDump() {
    return softToken('objects', '0');
}
function objectsIn(dump) {
    var objects = [];
    dump.split('\n').forEach(function (line) {
        var words = line.trim().split(' ');
        if (words[0] === 'object') objects.push({handle: words[1], attributes: {}});
        else if (words.length === 2) objects[objects.length - 1].attributes[words[0]] = words[1];
    });
    return objects;
}
function tokenObjects() {
    return objectsIn(tokenDump());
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
var CKA_CLASS = '0x0', CKA_LABEL = '0x3', CKA_VALUE = '0x11', CKA_KEY_TYPE = '0x100', CKA_ID = '0x102';
var CKA_CERTIFICATE_CATEGORY = '0x87';
var CKO_CERTIFICATE = '0100000000000000', CKO_PUBLIC_KEY = '0200000000000000', CKO_PRIVATE_KEY = '0300000000000000';
var CKK_RSA = '0000000000000000', CKK_GOSTR3410 = '3000000000000000', CKK_KL_GOSTR3410_512 = '031032d400000000';
var CATEGORY_OTHER = '0300000000000000';
var CLASS_NAMES = {};
CLASS_NAMES[CKO_CERTIFICATE] = 'certificate';
CLASS_NAMES[CKO_PUBLIC_KEY] = 'public-key';
CLASS_NAMES[CKO_PRIVATE_KEY] = 'private-key';
var SPARE_ID = SPARE.replace(/:/g, '');

// A CK_ULONG of the dump as a number (the token's byte order is little-endian), and a text of
// the dump (a label) as it reads: up to its first NUL, if any.
function numberOf(hex) {
    return parseInt((hex.match(/../g) || ['00']).reverse().join(''), 16);
}
function textOf(hex) {
    var text = (hex.match(/../g) || []).map(function (b) { return String.fromCharCode(parseInt(b, 16)); }).join('');
    var nul = text.indexOf('\u0000');
    return nul < 0 ? text : text.substring(0, nul);
}
function isOfClass(object, cls) {
    return object !== undefined && object.attributes[CKA_CLASS] === cls;
}
// The known certificate an object is, or undefined.
function knownCertificate(object) {
    return isOfClass(object, CKO_CERTIFICATE) ? KNOWN_CERTIFICATES[object.attributes[CKA_VALUE]] : undefined;
}
function holdsCertificate(objects, name) {
    return objects.some(function (o) {
        var known = knownCertificate(o);
        return known !== undefined && known.name === name;
    });
}
// A token object in a few words: its class, the start of its id and its label.
function objectName(object) {
    var a = object.attributes;
    return (CLASS_NAMES[a[CKA_CLASS]] || 'object') + (a[CKA_ID] ? '(' + colonHex(a[CKA_ID].substring(0, 8)) + '..)' : '') +
        (a[CKA_LABEL] ? '"' + textOf(a[CKA_LABEL]) + '"' : '');
}
// How the token's objects changed from `before` to `after`, matched by handle: {removed, added,
// changed}.
function objectChanges(before, after) {
    var old = {}, kept = {}, changes = {removed: [], added: [], changed: []};
    before.forEach(function (o) { old[o.handle] = o; });
    after.forEach(function (o) {
        kept[o.handle] = true;
        if (!old[o.handle]) changes.added.push(o);
        else if (JSON.stringify(old[o.handle].attributes) !== JSON.stringify(o.attributes)) changes.changed.push(o);
    });
    before.forEach(function (o) { if (!kept[o.handle]) changes.removed.push(o); });
    return changes;
}
// The changes in a few words; '' for none.
function changesShown(changes) {
    return ['removed', 'added', 'changed'].filter(function (how) { return changes[how].length > 0; })
        .map(function (how) { return how + ' ' + changes[how].map(objectName).join('+'); }).join(', ');
}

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
// gone once at each distinct call); loginLost (the token's logins also ended once just before each
// call); mayLeaveOut (a token reported gone may be left out of the
// result, which is then empty); halfway(target, changes), true for the one change of the token's
// objects that a failure the page is told of may leave (target: the object the failed call named);
// again(objects, changes), after a fault that acted, the calls made again and what each must
// answer with the token's objects as the fault left them: [{name, run(element), code}], run the
// operation's own and code undefined for one that must work (one such call when left out);
// actingAlso, calls beyond ACTING_CALLS also swept with a fault that acts first; then(element),
// the page's calls right after the operation, whose answers (a list) must be the clean run's.
//
// Operations that make, change or destroy an object all need a login and make the same calls with
// the PIN cache as with a typed PIN: their acting faults are swept with a typed PIN.
//
// Operations that need no login run logged out and with a typed PIN. The PIN cache setup runs
// only where the cache changes the path: the operations that read or write the cache themselves
// (the listing, the PIN and login operations, formatting, the login state and PIN information)
// and two of those that need a login (sign-gost, enumerateKeys), for a login that a failure loses
// and the cache gives back. Every other operation that needs a login makes the same calls with
// the PIN cache as with a typed PIN.
var OUT = ['out'], TYPED = ['typed'], BOTH = ['out', 'typed'], ALL = ['out', 'typed', 'cache'];
var LOGGED = ['typed', 'cache'];
// The officer's PIN steps also run with a session of the page's process that the plug-in lost
// track of, whose login would outlive his step.
var LEFTOVER = ['out', 'leftover'];
function isPinCached(el) {
    return el.getDeviceInfo(0, K.TOKEN_INFO_IS_PIN_CACHED);
}
// After an officer's PIN step, whatever the token answered to its login and logout, the page's
// calls work as before the step: logged out (its certificates, a verification, the login state,
// a wrong administrator PIN refused with one retry spent and the right one taking it back) and
// logged in with the token's user PIN (every certificate), with no retry spent.
var OFFICER_CALLS = ['C_Login', 'C_Logout'];
var WRONG_ADMIN_PIN = '11223344';
function afterOfficerStep(el) {
    return [
        function () { return el.enumerateCertificates(0, K.CERT_CATEGORY_USER); },
        function () { return el.verify(0, SIGNED, {verifyCertificate: false}); },
        function () { return loggedIn(el); },
        function () { return el.changePin(0, WRONG_ADMIN_PIN, '99999999', {useAdminPin: true}); },
        function () { return tokenFields().soleft; },
        function () { return el.unblockUserPin(0, ADMIN_PIN); },
        function () { return el.login(0, tokenFields().userpin); },
        function () { return el.enumerateCertificates(0, K.CERT_CATEGORY_USER); },
        function () { return el.logout(0); },
    ].map(function (call) {
        var outcome = attempt({run: call}, el);
        return outcome.ok ? (outcome.value === undefined ? 'done' : outcome.value) : told(outcome);
    });
}
// The generation of a key pair of the kind with an id drawn at random. A pair the token made keeps
// its id: a pair of that id again is refused, one of an id drawn at random is made.
function keyPairGeneration(kind, keyType, options) {
    var generate = function (el, id) {
        var given = {};
        Object.keys(options).forEach(function (name) { given[name] = options[name]; });
        if (id) given.id = id;
        return el.generateKeyPair(0, null, 'Swept', given);
    };
    return {name: 'generateKeyPair-' + kind, setups: TYPED, check: newKeyPair(keyType), run: generate,
            again: function (objects, changes) {
                return changes.added.filter(function (o) { return isOfClass(o, CKO_PRIVATE_KEY); }).map(function (o) {
                    var id = colonHex(o.attributes[CKA_ID]);
                    return {name: 'same-id', run: function (el) { return generate(el, id); }, code: CODES.KEY_ID_NOT_UNIQUE};
                }).concat([{}]);
            }};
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
    {name: 'changePin-admin', setups: LEFTOVER, destructive: true, actingAlso: OFFICER_CALLS, then: afterOfficerStep,
     run: function (el) { return el.changePin(0, ADMIN_PIN, NEW_PIN, {useAdminPin: true}); },
     after: function () { return tokenFields().userpin; }},
    // Two retries of the user PIN used up before, so that the unblocking shows.
    {name: 'unblockUserPin', setups: LEFTOVER, actingAlso: OFFICER_CALLS, then: afterOfficerStep,
     prep: function () { softToken('token', '0', 'userleft=8'); },
     run: function (el) { return el.unblockUserPin(0, ADMIN_PIN); }},
    {name: 'formatToken', setups: ALL, destructive: true,
     run: function (el) { return el.formatToken(0, {adminPin: ADMIN_PIN, newUserPin: USER_PIN, label: 'Formatted'}); },
     after: function () {
         var t = tokenFields();
         return [objectsAsStored(), t.label, t.userpin, t.sopin];
     }},

    {name: 'enumerateKeys', setups: LOGGED, absent: true, loginLost: true,
     run: function (el) { return el.enumerateKeys(0, ''); }},
    {name: 'enumerateKeys-marker', setups: TYPED,
     run: function (el) { return el.enumerateKeys(0, 'User-gost2012_256'); }},
    keyPairGeneration('gost2001', CKK_GOSTR3410, {publicKeyAlgorithm: KEY_KINDS.gost2001.algorithm}),
    keyPairGeneration('gost2012_256', CKK_GOSTR3410, {publicKeyAlgorithm: KEY_KINDS.gost2012_256.algorithm}),
    keyPairGeneration('gost2012_512', CKK_KL_GOSTR3410_512, {publicKeyAlgorithm: KEY_KINDS.gost2012_512.algorithm}),
    keyPairGeneration('rsa', CKK_RSA, {publicKeyAlgorithm: K.PUBLIC_KEY_ALGORITHM_RSA, signatureSize: 512}),
    {name: 'getKeyLabel', setups: TYPED, run: function (el) { return el.getKeyLabel(0, KEY256); }},
    {name: 'setKeyLabel', setups: TYPED, loginLost: true, run: function (el) { return el.setKeyLabel(0, SPARE, 'Relabelled'); },
     after: objectsAsStored},
    {name: 'getKeyInfo-gost', setups: TYPED,
     run: function (el) { return el.getKeyInfo(0, KEY256, K.KEY_INFO_ALGORITHM); }},
    {name: 'getKeyInfo-rsa', setups: TYPED,
     run: function (el) { return el.getKeyInfo(0, KEY_RSA, K.KEY_INFO_ALGORITHM); }},
    {name: 'getPublicKeyValue-gost2012_256', setups: TYPED,
     run: function (el) { return el.getPublicKeyValue(0, KEY256, {}); }},
    {name: 'getPublicKeyValue-gost2012_512', setups: TYPED,
     run: function (el) { return el.getPublicKeyValue(0, KEY512, {}); }},
    // A pair is deleted public key first, so that one whose deletion failed half-way is found again
    // by its private key: a failure at the private key leaves the public key deleted, nothing else,
    // and so does a login lost at the public key's (the private key then out of sight).
    {name: 'deleteKeyPair', setups: TYPED, destructive: true, loginLost: true, run: function (el) { return el.deleteKeyPair(0, SPARE); },
     after: objectsAsStored,
     halfway: function (target, changes) {
         var ofPair = function (o, cls) { return isOfClass(o, cls) && o.attributes[CKA_ID] === SPARE_ID; };
         return (ofPair(target, CKO_PRIVATE_KEY) || ofPair(target, CKO_PUBLIC_KEY)) && changes.added.length === 0 &&
             changes.changed.length === 0 &&
             changes.removed.length === 1 && ofPair(changes.removed[0], CKO_PUBLIC_KEY);
     },
     // Deleted again while a key of the pair is left; none left, the key is not found.
     again: function (objects) {
         var left = objects.some(function (o) { return o.attributes[CKA_ID] === SPARE_ID; });
         return [{code: left ? undefined : CODES.KEY_NOT_FOUND}];
     }},

    // A certificate of a key pair the token does not hold gets an id drawn at random: the one
    // imported (the only certificate of the category "other") is compared without it.
    {name: 'importCertificate', setups: TYPED, destructive: true,
     run: function (el) { return el.importCertificate(0, readWorkFile('signer.pem'), K.CERT_CATEGORY_OTHER); },
     after: function () {
         return objectsAsStored().map(function (o) {
             if (o[CKA_CERTIFICATE_CATEGORY] === CATEGORY_OTHER) delete o[CKA_ID];
             return o;
         });
     },
     again: function (objects) {
         return [{code: holdsCertificate(objects, 'signer') ? CODES.CERTIFICATE_EXISTS : undefined}];
     }},
    // Logged in, the user certificates include the private one another program stored.
    {name: 'enumerateCertificates-user', setups: BOTH, loginLost: true,
     run: function (el) { return el.enumerateCertificates(0, K.CERT_CATEGORY_USER); }},
    {name: 'enumerateCertificates-ca', setups: BOTH,
     run: function (el) { return el.enumerateCertificates(0, K.CERT_CATEGORY_CA); }},
    {name: 'deleteCertificate', setups: TYPED, destructive: true, loginLost: true,
     run: function (el) { return el.deleteCertificate(0, ISSUING_HANDLE); }, after: objectsAsStored,
     again: function (objects) {
         return [{code: holdsCertificate(objects, 'issuing') ? undefined : CODES.CERTIFICATE_NOT_FOUND}];
     }},
    {name: 'deleteCertificate-private', setups: TYPED, destructive: true, loginLost: true,
     run: function (el) { return el.deleteCertificate(0, PRIVATE_HANDLE); }, after: objectsAsStored,
     again: function (objects) {
         return [{code: holdsCertificate(objects, 'private') ? undefined : CODES.CERTIFICATE_NOT_FOUND}];
     }},
    {name: 'parseCertificate', setups: BOTH, run: function (el) { return el.parseCertificate(0, CERT256); }},
    {name: 'parseCertificateFromString', setups: OUT,
     run: function (el) { return el.parseCertificateFromString(readWorkFile('signer.pem')); }},
    {name: 'getKeyByCertificate', setups: TYPED, run: function (el) { return el.getKeyByCertificate(0, CERT256); }},
    {name: 'getCertificate', setups: BOTH, run: function (el) { return el.getCertificate(0, CERT256); }},
    {name: 'getCertificateInfo', setups: BOTH,
     run: function (el) { return el.getCertificateInfo(0, CERT256, K.CERT_INFO_SERIAL_NUMBER); }},

    {name: 'sign-gost', setups: LOGGED, absent: true, loginLost: true, check: signedMessage('attached', 1),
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
    {name: 'rawSign-gost2012_256', setups: TYPED, loginLost: true, check: rawSignature('gost2012_256'),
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
    // Logged out, with a session of the process that the plug-in no longer knows: a listing of
    // the devices whose close of the old record's sessions the token failed (the page is told
    // nothing of it).
    leftover: function () {
        var el = createPlugin(MIME_TYPE);
        el.enumerateDevices();
        el.enumerateCertificates(0, K.CERT_CATEGORY_USER);
        softToken('fault', 'add', 'C_CloseAllSessions', '0x30', 'times=1');
        el.enumerateDevices();
        softToken('fault', 'clear');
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
    return shortened(text === undefined ? String(value) : text, room);
}
function shortened(text, room) {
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
            words.push('lacks ' + lacks.length + ' of ' + want.length + ' (' + shortened(lacks[0], 24) + ')');
        }
        if (more.length) words.push('has ' + more.length + ' more (' + shortened(more[0], 24) + ')');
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

// What the page's listing of keys, their labels and its certificates of each category show that
// the token's objects do not hold: '' when they agree. The keys are the private keys' ids in colon
// hex, each read with its label; the certificates are the known ones by their handles.
function viewDiffers(el, objects) {
    var labels = {}, certificates = {}, problems = [];
    objects.forEach(function (o) {
        var a = o.attributes;
        if (isOfClass(o, CKO_PRIVATE_KEY) && a[CKA_ID]) labels[colonHex(a[CKA_ID])] = textOf(a[CKA_LABEL] || '');
        if (isOfClass(o, CKO_CERTIFICATE)) {
            var category = numberOf(a[CKA_CERTIFICATE_CATEGORY] || '');
            var known = knownCertificate(o);
            (certificates[category] = certificates[category] || []).push(known ? known.handle : 'unknown ' + objectName(o));
        }
    });
    // The page's list, sorted, or undefined with the problem noted.
    var list = function (what, run, want) {
        var outcome = attempt({run: run}, el);
        if (!outcome.ok) {
            problems.push(what + ' ' + told(outcome));
            return undefined;
        }
        var got = outcome.value.slice().sort();
        if (JSON.stringify(got) !== JSON.stringify(want.sort())) problems.push(what + ' ' + difference(got, want));
        return got;
    };
    var keys = list('keys', function () { return el.enumerateKeys(0, ''); }, Object.keys(labels));
    (keys || []).filter(function (id) { return id in labels; }).forEach(function (id) {
        var label = attempt({run: function () { return el.getKeyLabel(0, id); }}, el);
        if (!label.ok || label.value !== labels[id]) {
            problems.push('label of ' + id.substring(0, 11) + '.. ' + (label.ok ? shown(label.value, 24) : told(label)) +
                          ', the token ' + shown(labels[id], 24));
        }
    });
    [K.CERT_CATEGORY_USER, K.CERT_CATEGORY_CA, K.CERT_CATEGORY_OTHER].forEach(function (category) {
        list('certificates-' + category, function () { return el.enumerateCertificates(0, category); },
             certificates[category] || []);
    });
    return problems.join('; ');
}

// ---- The clean runs.
function record(setup, op) {
    var el = null, ref = null, problem = '';
    try {
        el = start(setup, op);
        var objects = tokenDump();
        softToken('log', 'clear');
        softToken('log', 'on');
        var outcome = attempt(op, el);
        softToken('log', 'off');
        // Each call as {call, rv, object}.
        var log = softToken('log').split('\n').filter(function (line) { return line.length > 0; }).map(function (line) {
            var object = / object=(0x[0-9a-f]+)/.exec(line);
            return {call: line.split(' ')[0], rv: /rv=(0x[0-9a-f]+)/.exec(line)[1], object: object ? object[1] : ''};
        });
        ref = {log: log, objects: objects, result: outcome.value};
        problem = outcome.ok ? '' : 'the clean run failed: ' + told(outcome);
        if (!problem && op.check) problem = op.check(outcome.value, 'ref.' + setup + '.' + op.name + '.clean', ref);
        if (!problem && op.after) ref.after = op.after(el);
        if (!problem && op.then) ref.then = op.then(el);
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
// The calls of the clean run in turn, each with its occurrence (1 for the first call of its
// function); those swept with a fault that acts first are the calls of ACTING_CALLS (they made,
// changed or destroyed an object) and of the operation's actingAlso that succeeded.
function callsOf(op, ref) {
    var seen = {}, acting = ACTING_CALLS.concat(op.actingAlso || []);
    return ref.log.map(function (entry) {
        seen[entry.call] = (seen[entry.call] || 0) + 1;
        return {call: entry.call, occurrence: seen[entry.call],
                acting: acting.indexOf(entry.call) >= 0 && entry.rv === '0x0'};
    });
}
// The object on the token, as the clean run found it, that the case's call names; undefined for
// none.
function targetOf(ref, c) {
    var named = ref.log.filter(function (entry) { return entry.call === c.call; })[c.occurrence - 1];
    if (!named || !named.object) return undefined;
    return objectsIn(ref.objects).filter(function (o) { return o.handle === String(parseInt(named.object, 16)); })[0];
}

// ---- The cases.
var cases = [];    // "<id> <description>"
var failed = [];   // ids of the cases that failed here, and of the clean runs that failed
// One case: the call's fault once (acting first when `acted`), the operation, and what came of it.
function sweepCase(setup, op, ref, fault, call, occurrence, acted) {
    var id = 'c' + (cases.length + 1);
    var description = 'setup=' + setup + ' op=' + op.name + ' call=' + call + '#' + occurrence + ' rv=' + fault.rv +
        (acted ? ' acted=1' : '') + (fault.logout ? ' logout=1' : '');
    cases.push(id + ' ' + description);
    var el = null, why = [];
    var got = acted ? {faulted: '-', reads: '-', next: 'not-run', reread: '-', listing: '-', login: '-', retries: '-'}
        : {faulted: '-', next: 'not-run', listing: '-', login: '-', retries: '-'};
    try {
        el = start(setup, op);
        softToken.apply(null, ['fault', 'add', call, fault.rv, 'skip=' + (occurrence - 1), 'times=1']
                        .concat(acted ? ['acted'] : []).concat(fault.logout ? ['logout'] : []));
        var first = attempt(op, el);
        // A rule that fired once is gone.
        if (softToken('faults').trim() !== '') why.push('the fault did not fire');
        softToken('fault', 'clear');
        var c = {setup: setup, fault: fault, call: call, occurrence: occurrence, id: id};
        (acted && ACTING_CALLS.indexOf(call) >= 0 ? judgeActed : judge)(op, ref, c, el, first, got, why);
        got.retries = retries();
        if (got.retries !== ref.retries) why.push('retries left ' + got.retries + ', not ' + ref.retries);
    } catch (e) {
        why.push('the case broke off: ' + e.message);
    }
    if (el) destroyPlugin(el);
    if (why.length === 0) return;
    failed.push(id);
    print('FAIL ' + description + ' ' + Object.keys(got).map(function (k) { return k + '=' + got[k]; }).join(' ') +
          ' why=' + why.join('; '));
}

// Check a of a case, for the faulted call's answer `first`: the page gets the failure's code, or
// the work really done; told of a failure, it leaves the token's objects as the operation found
// them (or as op.halfway allows).
function judgeFaulted(op, ref, c, el, first, got, why) {
    got.faulted = told(first);
    var expected = c.call === SESSION_CHECK ? [c.fault.code, SESSION_INVALID] : [c.fault.code];
    var leftOut = op.mayLeaveOut && c.fault === FAULTS.absent && first.ok && JSON.stringify(first.value) === '[]';
    if (leftOut) {
        got.faulted = 'left-out';
    } else if (first.ok) {
        var wrong = wrongWithSuccess(op, ref, first, el, c.id + '.faulted');
        if (wrong) {
            got.faulted = 'wrong';
            why.push('faulted call: ' + wrong);
        }
    } else {
        if (expected.indexOf(first.code) < 0) {
            why.push('faulted call: ' + told(first) + ', not ' +
                     expected.map(function (code) { return told({code: code}); }).join(' or '));
        }
        var now = tokenDump();
        if (now !== ref.objects) {
            var changes = objectChanges(objectsIn(ref.objects), objectsIn(now));
            if (!op.halfway || !op.halfway(targetOf(ref, c), changes)) {
                why.push('faulted call: the page told of a failure, the token ' + changesShown(changes));
            }
        }
    }
    return leftOut;
}

// Checks a to c of a case whose faulted call answered `first`: what the page got at each step goes
// to `got`, each problem to `why`.
function judge(op, ref, c, el, first, got, why) {
    var leftOut = judgeFaulted(op, ref, c, el, first, got, why);
    // A login lost after the operation's last look at it is told once, at the next call.
    if (c.fault.logout && first.ok) attempt({run: loggedIn}, el);
    if (op.then) {
        var then = op.then(el);
        got.then = JSON.stringify(then) === JSON.stringify(ref.then) ? 'ok' : 'wrong';
        if (got.then !== 'ok') why.push('calls after it: ' + difference(then, ref.then));
    }
    var last = first;
    if (!first.ok || !op.destructive) {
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
    judgeListing(el, last.ok, leftOut && c.setup === 'typed' ? false : ref.login, got, why);
}

// Check c: the listing finds the token, logged in as `wantLogin` after a call that went as it
// should (`judged`); after one that failed the login state is not judged, that call has failed
// already.
function judgeListing(el, judged, wantLogin, got, why) {
    var listed = listing(el);
    got.listing = listed || 'ok';
    if (listed) why.push('listing: ' + listed);
    if (judged && !listed) {
        var now = attempt({run: loggedIn}, el);
        got.login = now.ok ? String(now.value) : told(now);
        if (!now.ok || now.value !== wantLogin) why.push('logged in: ' + got.login + ', not ' + wantLogin);
    }
}

// The checks of a case whose fault acted first (see the top).
function judgeActed(op, ref, c, el, first, got, why) {
    var objects = tokenObjects(), changes = objectChanges(objectsIn(ref.objects), objects);
    var changed = changesShown(changes);
    if (!changed) {
        judgeFaulted(op, ref, c, el, first, got, why);
    } else {
        got.faulted = told(first);
        if (first.ok || first.code !== c.fault.code) {
            why.push('faulted call: ' + told(first) + ', not ' + told({code: c.fault.code}) + ' (the token ' + changed + ')');
        }
    }
    var view = viewDiffers(el, objects);
    got.reads = view ? 'wrong' : 'ok';
    if (view) why.push('reads after the fault: ' + view);
    var right = true;
    got.next = (op.again ? op.again(objects, changes) : [{}]).map(function (again, n) {
        var outcome = attempt(again.run ? {run: again.run} : op, el);
        var what = 'next call' + (again.name ? ' (' + again.name + ')' : '');
        var shownAs = (again.name ? again.name + ':' : '') + told(outcome);
        var problem = '';
        if (again.code !== undefined) {
            if (outcome.code !== again.code) problem = told(outcome) + ', not ' + told({code: again.code});
        } else if (!outcome.ok) {
            problem = told(outcome);
        } else {
            problem = wrongWithSuccess(op, ref, outcome, el, c.id + '.next' + n);
            if (problem) shownAs = (again.name ? again.name + ':' : '') + 'wrong';
        }
        if (problem) {
            right = false;
            why.push(what + ': ' + problem);
        }
        return shownAs;
    }).join(',');
    var reread = viewDiffers(el, tokenObjects());
    got.reread = reread ? 'wrong' : 'ok';
    if (reread) why.push('reads after the next call: ' + reread);
    judgeListing(el, right, ref.login, got, why);
}

// Every operation the filter names, in every setup: the clean run, then a case for every call of
// it (and for each distinct call with the token reported gone, for some), and one whose fault acts
// first for every call that made, changed or destroyed an object.
function sweep(operations) {
    var began = Date.now();
    operations.forEach(function (op) {
        op.setups.forEach(function (setup) {
            var ref = record(setup, op);
            if (!ref) return;
            var before = cases.length, failedBefore = failed.length, since = Date.now();
            var calls = callsOf(op, ref);
            calls.forEach(function (c) { sweepCase(setup, op, ref, FAULTS.device, c.call, c.occurrence); });
            if (op.absent) {
                calls.filter(function (c) { return c.occurrence === 1; }).forEach(function (c) {
                    sweepCase(setup, op, ref, FAULTS.absent, c.call, 1);
                });
            }
            if (op.loginLost) calls.forEach(function (c) { sweepCase(setup, op, ref, FAULTS.logout, c.call, c.occurrence); });
            var acting = calls.filter(function (c) { return c.acting; });
            acting.forEach(function (c) { sweepCase(setup, op, ref, FAULTS.device, c.call, c.occurrence, true); });
            handChecksOver();
            print('  page:    ' + op.name + ' (' + setup + '): ' + calls.length + ' calls, ' + (cases.length - before) +
                  ' cases (' + acting.length + ' acting), ' + (failed.length - failedBefore) + ' failed, ' +
                  (Date.now() - since) + ' ms');
        });
    });
    writeWorkFile('sweep.cases', cases.join('\n') + '\n');
    writeWorkFile('sweep.failed', failed.join('\n') + '\n');
    handChecksOver();
    print('  page:    ' + cases.length + ' cases in ' + ((Date.now() - began) / 1000).toFixed(1) + ' s, ' +
          failed.length + ' failed in the page');
}

var SWEPT = OPERATIONS.filter(function (op) { return ONLY.test(op.name); });
if (SWEPT.length === 0) {
    fail('the operations filter /' + ONLY.source + '/ names none of the operations (' +
         OPERATIONS.map(function (op) { return op.name; }).join(' ') + ')');
} else {
    sweep(SWEPT);
    done();
}
