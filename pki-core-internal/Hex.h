// Colon hex: bytes as lower-case two-digit hexadecimal pairs joined by ":".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Exception.h"

template <typename Iterator>
std::string toHex(Iterator first, Iterator last) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (Iterator it = first; it != last; ++it) {
        if (it != first) text += ':';
        const auto byte = static_cast<uint8_t>(*it);
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// Reads colon hex. Each pair goes through the C library's "%2x" conversion,
// so its leniency is kept: a pair whose second character is not a digit gives
// the value of its first digit, and leading white space or a sign is accepted.
template <typename Container>
Container fromHex(const std::string& text) {
    Container bytes;
    if (text.empty()) return bytes;
    const auto fail = [] { BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string")); };
    if ((text.size() + 1) % 3 != 0) fail();
    const std::size_t count = (text.size() + 1) / 3;
    for (std::size_t k = 0; k < count; ++k) {
        unsigned int value = 0;
        if (std::sscanf(text.c_str() + 3 * k, "%2x", &value) != 1) fail();
        if (k + 1 < count && text[3 * k + 2] != ':') fail();
        bytes.push_back(static_cast<typename Container::value_type>(value & 0xff));
    }
    return bytes;
}
