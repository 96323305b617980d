/*
 * Converts bytes to lowercase hexadecimal text and back, parses and prints unsigned numbers, and
 * fills fixed-width, blank-padded fields. fromHex and parseNumber report bad input by throwing
 * std::invalid_argument, which klsoft_control returns as its error message.
 */
#include "common.h"

#include <algorithm>
#include <cstring>

namespace softtoken {

std::string toHex(const unsigned char* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2) throw std::invalid_argument("odd number of hex digits");
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex digit in '" + hex + "'");
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

unsigned long parseNumber(const std::string& text) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 0 lets stoul read decimal, 0x-hexadecimal and also leading-0 octal. used counts the
        // characters it consumed, so "12x" stops at 2 and is refused below.
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoul accepts a leading minus and wraps the value, so without this check "-1" would pass as
    // the largest unsigned long.
    if (text.empty() || used != text.size() || text[0] == '-')
        throw std::invalid_argument("not a number: '" + text + "'");
    return v;
}

std::string numberText(unsigned long value) {
    char buf[32];
    // Always 0x-hexadecimal, e.g. 4096 prints as 0x1000, which parseNumber reads back.
    snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

void padField(unsigned char* field, size_t size, const std::string& text) {
    // A longer text is cut to the field, e.g. "abc" in 2 bytes becomes "ab"; a shorter one is
    // followed by blanks.
    memset(field, ' ', size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace softtoken
