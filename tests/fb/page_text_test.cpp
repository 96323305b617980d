// Texts between the stand-in browser's script engine and the plug-in: UTF-8 both ways, as browsers
// pass it.
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "page_text.h"

namespace {

// Bytes written as hexadecimal pairs, blanks between them ignored.
std::string bytes(const std::string& hex) {
    // Reads blank-separated tokens and parses each as base 16 with std::stoi. For example, "ff 6b"
    // gives two bytes, 0xff and 0x6b. A token that is not hexadecimal makes std::stoi throw.
    std::string out;
    std::istringstream in(hex);
    std::string pair;
    while (in >> pair) out += static_cast<char>(std::stoi(pair, nullptr, 16));
    return out;
}

std::string hexOf(const std::string& text) {
    std::string out;
    // Four chars hold a blank, two digits and the NUL that snprintf appends.
    char pair[4];
    // Iterating as unsigned char makes bytes from 0x80 up print as two digits, not sign-extended.
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, out.empty() ? "%02x" : " %02x", c);
        out += pair;
    }
    return out;
}

// Each case has a name for the trace and its input and expected bytes as hex pairs.
struct Case {
    const char* name;
    const char* from;
    const char* to;
};

TEST(PageTextTest, PageStringsReachThePluginAsUtf8) {
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII with a NUL", "61 00 62", "61 00 62"},
        {"Cyrillic and CJK", "d0 b6 e4 b8 ad", "d0 b6 e4 b8 ad"},
        {"a surrogate pair becomes its character", "ed a0 bd ed b8 80", "f0 9f 98 80"},
        {"the last character of Unicode", "ed af bf ed bf bf", "f4 8f bf bf"},
        {"a character Duktape keeps whole", "f0 9f 98 80", "f0 9f 98 80"},
        {"an unpaired high surrogate", "ed a0 bd 61", "ef bf bd 61"},
        {"a high surrogate at the end", "61 ed a0 bd", "61 ef bf bd"},
        {"an unpaired low surrogate", "ed b8 80", "ef bf bd"},
        {"a pair in the wrong order", "ed b8 80 ed a0 bd", "ef bf bd ef bf bd"},
        {"a hidden key's first byte", "ff 6b", "ef bf bd 6b"},
        {"a character cut short", "e4 b8 41", "ef bf bd 41"},
        {"beyond U+10FFFF", "f4 90 80 80", "ef bf bd ef bf bd ef bf bd ef bf bd"},
        {"an overlong form", "c0 80", "ef bf bd ef bf bd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded surrogate pairs join into one four-byte character. Unpaired, reversed or
        // malformed input becomes the replacement bytes "ef bf bd". An overlong form or one beyond
        // U+10FFFF yields one replacement per byte (two and four here), while a character cut
        // short yields just one.
        EXPECT_EQ(hexOf(Browser::utf8FromPageText(bytes(c.from))), c.to);
    }
}

TEST(PageTextTest, PluginUtf8ReachesThePageAsItsCharacters) {
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII with a NUL", "61 00 62", "61 00 62"},
        {"Cyrillic and CJK", "d0 b6 e4 b8 ad", "d0 b6 e4 b8 ad"},
        {"a character beyond U+FFFF becomes a surrogate pair", "f0 9f 98 80", "ed a0 bd ed b8 80"},
        {"the last character of Unicode", "f4 8f bf bf", "ed af bf ed bf bf"},
        {"a leading 0xFF makes no hidden key", "ff 6b", "ef bf bd 6b"},
        {"an encoded surrogate is no UTF-8", "ed a0 bd", "ef bf bd ef bf bd ef bf bd"},
        {"a character cut short at the end", "f0 9f 98", "ef bf bd"},
        {"a character cut short by another", "e4 b8 41", "ef bf bd 41"},
        {"a lone continuation byte", "80 61", "ef bf bd 61"},
        {"beyond U+10FFFF", "f4 90 80 80", "ef bf bd ef bf bd ef bf bd ef bf bd"},
        {"an overlong form", "e0 80 af", "ef bf bd ef bf bd ef bf bd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the other direction, four-byte characters split into two three-byte surrogate
        // encodings. An encoded surrogate in the input yields three replacements, one per byte.
        EXPECT_EQ(hexOf(Browser::pageTextFromUtf8(bytes(c.from))), c.to);
    }
}

TEST(PageTextTest, TextsGoThereAndBack) {
    const std::string utf8 = "Подпись 签名 \xF0\x9F\x98\x80\xF0\x9F\x94\x91 ok";
    std::string page = Browser::pageTextFromUtf8(utf8);
    // The round trip must restore the UTF-8 exactly, including both four-byte characters, and a
    // second trip must leave the page form unchanged.
    EXPECT_EQ(Browser::utf8FromPageText(page), utf8);
    EXPECT_EQ(Browser::pageTextFromUtf8(Browser::utf8FromPageText(page)), page);
}

}  // namespace
