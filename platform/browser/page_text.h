// Texts between the page's script engine and the plug-in.
//
// Duktape keeps a string as its UTF-16 code units, each written as UTF-8 writes a character: a
// character beyond U+FFFF is two surrogates of three bytes each (U+1F600 in a page is
// ED A0 BD ED B8 80). C code may also hand Duktape a four-byte UTF-8 character, which it keeps as
// one character, and bytes that form no character at all (a leading 0xFF makes a hidden key).
// Browsers hand plug-ins UTF-8 and take UTF-8 back: a surrogate pair becomes its character, and an
// unpaired surrogate or bytes that are not UTF-8 become U+FFFD, one for each longest run of bytes
// that begins a character but does not finish it.
//
// The converting functions write into `out` and give the length written; with `out` null they
// only give the length, so a caller can size its buffer first. They allocate nothing.
#pragma once

#include <cstddef>
#include <string>

namespace Browser {

// The UTF-8 form of a Duktape string, for the plug-in.
std::size_t utf8FromPageText(const char* text, std::size_t size, char* out) noexcept;
// The Duktape form of the plug-in's UTF-8 text, for the page.
std::size_t pageTextFromUtf8(const char* text, std::size_t size, char* out) noexcept;

std::string utf8FromPageText(const std::string& text);
std::string pageTextFromUtf8(const std::string& text);

}  // namespace Browser
