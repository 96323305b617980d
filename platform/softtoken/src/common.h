// Shared helpers of the software token: byte strings, the error that carries a
// PKCS#11 return value, hexadecimal text and blank-padded fields.
#pragma once

#include <klpkcs11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace softtoken {

using Bytes = std::vector<unsigned char>;

// Thrown anywhere below the front end; the front end returns rv().
class RvError : public std::runtime_error {
public:
    explicit RvError(CK_RV rv, const std::string& what = "")
        : std::runtime_error(what)
        , rv_(rv) {}
    CK_RV rv() const { return rv_; }

private:
    CK_RV rv_;
};

[[noreturn]] inline void fail(CK_RV rv) {
    throw RvError(rv);
}
inline void require(bool condition, CK_RV rv) {
    if (!condition) fail(rv);
}

std::string toHex(const unsigned char* data, size_t len);
inline std::string toHex(const Bytes& b) {
    return toHex(b.data(), b.size());
}
// Throws std::invalid_argument on odd length or a non-hex digit.
Bytes fromHex(const std::string& hex);
// Decimal or 0x-hexadecimal; throws std::invalid_argument.
unsigned long parseNumber(const std::string& text);
std::string numberText(unsigned long value);

// Copies text into a fixed field padded with blanks (no terminator).
void padField(unsigned char* field, size_t size, const std::string& text);

inline Bytes ulongBytes(CK_ULONG v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    return Bytes(p, p + sizeof v);
}
inline Bytes boolBytes(bool v) {
    return Bytes{static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)};
}
inline Bytes textBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace softtoken
