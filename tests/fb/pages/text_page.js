// Texts between the page and the plug-in: the plug-in gets UTF-8 and hands UTF-8 back, as from a
// browser. A character beyond U+FFFF is one character in UTF-8 and a surrogate pair in the page.
var toy = createPlugin('application/x-toy');
var EMOJI = '\uD83D\uDE00', KEY = '\uD83D\uDD11', REPEAT = '\uD83D\uDD01';

// [what, the page's text, the bytes the plug-in gets]
[
    ['Cyrillic', 'Подпись', 'd09fd0bed0b4d0bfd0b8d181d18c'],
    ['CJK', '签名', 'e7adbee5908d'],
    ['an emoji', EMOJI, 'f09f9880'],
    ['mixed', 'a' + KEY + 'я', '61f09f9491d18f'],
].forEach(function (c) {
    checkEqual(toy.bytesOf(c[1]), c[2], c[0] + ' to the plug-in');
    checkEqual(toy.textOf(c[2]), c[1], c[0] + ' from the plug-in');
    checkEqual(toy.echo(c[1]), c[1], c[0] + ' there and back');
});

// Texts that are not whole characters, each way.
[
    ['an unpaired surrogate', '\uD83Dx', 'efbfbd78'],
    ['a pair in the wrong order', '\uDE00\uD83D', 'efbfbdefbfbd'],
].forEach(function (c) {
    checkEqual(toy.bytesOf(c[1]), c[2], c[0] + ' to the plug-in');
});
[
    ['a leading 0xFF (a hidden key to the engine)', 'ff6b6c6e704f626a656374', '\uFFFDklnpObject'],
    ['surrogates encoded one by one', 'eda0bdedb880', '\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD'],
    ['a character cut short', 'e7ad', '\uFFFD'],
].forEach(function (c) {
    checkEqual(toy.textOf(c[1]), c[2], c[0] + ' from the plug-in');
});

// Names: a member called by a name beyond ASCII, an attribute read and listed by one.
checkEqual(toy['эхо_' + REPEAT]('x'), 'x', 'a method name with an emoji');
checkEqual(toy['ключ_' + KEY], 7, 'an attribute name with an emoji');
check(Object.keys(toy).indexOf('ключ_' + KEY) >= 0, 'the attribute among the listed names');
check('ключ_' + KEY in toy, 'the attribute found by its name');
// The plug-in reads the names of a page object as UTF-8: it orders them by their UTF-8 bytes,
// where U+FF01 comes before an emoji.
var options = {'я': 2, '\uFF01': 1};
options[EMOJI] = '签名';
checkEqual(toy.keys(options), ['я', '\uFF01', EMOJI], 'names of a page object');
checkEqual(toy.seven(1, 'x', undefined, options)[3], options, 'an object the plug-in builds with those names');

// Exception texts and callbacks.
checkThrows(function () { toy.fail('ошибка ' + EMOJI); }, 'ошибка ' + EMOJI, 'an exception text');
print('print: Подпись 签名 ' + EMOJI);
toy.later('签名 ' + EMOJI, function (text) {
    checkEqual(text, '签名 ' + EMOJI, 'a callback argument');
    done();
}, function (code, text) { fail('later: ' + code + ' ' + text); });
