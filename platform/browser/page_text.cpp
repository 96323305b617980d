/*
 * Converts strings between Duktape's internal byte form and UTF-8. Both directions use one
 * single-character decoder and one Writer that either stores bytes or only counts them. Toward the
 * plug-in, a high surrogate directly followed by a low one is joined into one four-byte character.
 * Toward the page, a character beyond U+FFFF is split into two three-byte surrogates. The
 * std::string overloads run a conversion twice: first with a null buffer to learn the length, then
 * into a string of exactly that size.
 */
#include "page_text.h"

#include <cstdint>

namespace Browser {
namespace {

constexpr uint32_t replacementCharacter = 0xFFFD;
// What decode gives for bytes that begin no character or do not finish one.
constexpr uint32_t broken = 0xFFFFFFFF;

struct Decoded {
    uint32_t point;
    std::size_t length;
};

// The character at the start of s (n > 0 bytes). Duktape's strings hold surrogates as
// characters of their own (surrogatesAllowed); UTF-8 does not.
Decoded decode(const unsigned char* s, std::size_t n, bool surrogatesAllowed) noexcept {
    unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t more = 0;
    uint32_t point = 0;
    // The range of the byte after the lead: it rules out overlong forms, surrogates and points
    // beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        point = lead & 0x0F;
        // After E0 the next byte must be A0 or more, because E0 80..9F would spell points below
        // U+0800. After ED, A0..BF would spell U+D800..DFFF, which is refused when surrogates are
        // not allowed.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && !surrogatesAllowed) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        point = lead & 0x07;
        // F0 90 80 80 is the lowest four-byte form (U+10000), and F4 8F BF BF is the highest point
        // allowed (U+10FFFF).
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // C0, C1, the continuation bytes 80..BF and F5..FF begin no character, so one byte is
        // consumed and reported as broken.
        return {broken, 1};
    }
    std::size_t length = 1;
    for (; more > 0; --more, ++length) {
        // A bad or missing continuation byte is not consumed. For example, E2 82 41 gives broken
        // with length 2, and 41 is then decoded as 'A'.
        if (length >= n || s[length] < low || s[length] > high) return {broken, length};
        point = point << 6 | (s[length] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {point, length};
}

bool isHighSurrogate(uint32_t point) {
    return point >= 0xD800 && point <= 0xDBFF;
}
bool isLowSurrogate(uint32_t point) {
    return point >= 0xDC00 && point <= 0xDFFF;
}

// Writes characters as UTF-8, or only counts their bytes when it has no room.
class Writer {
public:
    explicit Writer(char* out)
        : m_out(out) {}

    void character(uint32_t point) {
        if (point < 0x80) {
            byte(point);
        } else if (point < 0x800) {
            byte(0xC0 | point >> 6);
            byte(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            byte(0xE0 | point >> 12);
            byte(0x80 | (point >> 6 & 0x3F));
            byte(0x80 | (point & 0x3F));
        } else {
            byte(0xF0 | point >> 18);
            byte(0x80 | (point >> 12 & 0x3F));
            byte(0x80 | (point >> 6 & 0x3F));
            byte(0x80 | (point & 0x3F));
        }
    }
    // A character beyond U+FFFF as its two surrogates, each written like a character.
    void asSurrogates(uint32_t point) {
        point -= 0x10000;
        character(0xD800 + (point >> 10));
        character(0xDC00 + (point & 0x3FF));
    }
    std::size_t length() const { return m_length; }

private:
    void byte(uint32_t value) {
        if (m_out) m_out[m_length] = static_cast<char>(value);
        ++m_length;
    }

    char* m_out;
    std::size_t m_length = 0;
};

}  // namespace

std::size_t utf8FromPageText(const char* text, std::size_t size, char* out) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    Writer writer(out);
    for (std::size_t i = 0; i < size;) {
        Decoded d = decode(s + i, size - i, true);
        i += d.length;
        // Only a low surrogate that comes right after pairs with it. For example, ED A0 BD ED B8
        // 80 decodes D83D and DE00, giving 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
        // written as F0 9F 98 80.
        if (isHighSurrogate(d.point) && i < size) {
            Decoded next = decode(s + i, size - i, true);
            if (isLowSurrogate(next.point)) {
                i += next.length;
                writer.character(0x10000 + ((d.point - 0xD800) << 10) + (next.point - 0xDC00));
                continue;
            }
        }
        // An unpaired surrogate or broken bytes become U+FFFD. A four-byte character already in
        // the text passes through unchanged.
        bool character = d.point != broken && !isHighSurrogate(d.point) && !isLowSurrogate(d.point);
        writer.character(character ? d.point : replacementCharacter);
    }
    return writer.length();
}

std::size_t pageTextFromUtf8(const char* text, std::size_t size, char* out) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    Writer writer(out);
    for (std::size_t i = 0; i < size;) {
        // Surrogates are refused here, so surrogates encoded in the plug-in's bytes (ED A0..BF ..)
        // become U+FFFD instead of page surrogates.
        Decoded d = decode(s + i, size - i, false);
        i += d.length;
        if (d.point == broken)
            writer.character(replacementCharacter);
        else if (d.point > 0xFFFF)
            writer.asSurrogates(d.point);
        else
            writer.character(d.point);
    }
    return writer.length();
}

namespace {

std::string converted(const std::string& text, std::size_t (*convert)(const char*, std::size_t, char*)) {
    std::string out(convert(text.data(), text.size(), nullptr), '\0');
    convert(text.data(), text.size(), out.data());
    return out;
}

}  // namespace

std::string utf8FromPageText(const std::string& text) {
    return converted(text, utf8FromPageText);
}

std::string pageTextFromUtf8(const std::string& text) {
    return converted(text, pageTextFromUtf8);
}

}  // namespace Browser
