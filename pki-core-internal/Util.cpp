#include "Util.h"

#include <algorithm>
#include <iostream>

#include <openssl/err.h>
#include <openssl/objects.h>

namespace {

// Value of a Base64 alphabet character, or -1.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSkippedSpace(char c) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

[[noreturn]] void failDecode() {
    throw Base64DecodeException();
}

}  // namespace

namespace Openssl {

const EVP_MD* digestByNumber(int number) {
    const char* name = OBJ_nid2sn(number);
    const EVP_MD* digest = name ? EVP_get_digestbyname(name) : nullptr;
    if (!digest) {
        if (ERR_peek_error() == 0) ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return digest;
}

}  // namespace Openssl

namespace Base64 {

// OpenSSL's Base64 filter stops quietly at a bad character past its first
// block, which would hand back a truncated result as a success; this decoder
// accepts only complete Base64 text (the alphabet, "=" padding at the very
// end, groups of four) and raises otherwise. The white space OpenSSL's
// decoder skips (line feed, carriage return, space, tab) is skipped wherever
// it stands, so text with Windows line ends or indented lines still decodes.
std::vector<uint8_t> decodeBytes(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), isSkippedSpace), text.end());
    std::vector<uint8_t> bytes;
    if (text.empty()) return bytes;
    if (text.size() % 4 != 0) failDecode();

    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    bytes.reserve(text.size() / 4 * 3);
    const std::size_t dataEnd = text.size() - padding;
    uint32_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = 0;
        if (i < dataEnd) {
            value = base64Value(static_cast<unsigned char>(text[i]));
            if (value < 0) failDecode();
        }
        group = (group << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<uint8_t>(group >> 16));
            bytes.push_back(static_cast<uint8_t>(group >> 8));
            bytes.push_back(static_cast<uint8_t>(group));
            group = 0;
        }
    }
    // "xx==" carries one byte and "xxx=" two; "x===" and "====" fail above
    // because "=" counts as a bad character anywhere else.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace Base64

namespace detail {

void reportScopeGuardError() noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        } catch (...) {
            std::cerr << "An error occured in scope guard" << std::endl;
        }
    } catch (...) {}
}

}  // namespace detail
