// Base64::decode: valid text (line feeds, carriage returns, spaces and tabs
// skipped), empty text, and strict rejection of anything that would otherwise
// decode to a truncated result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Base64 of the bytes in lines of 64 characters, each ending with a line feed.
std::string encodeLines(const Bytes& bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), bytes.data(),
                                  static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(n));
    std::string lines;
    for (std::size_t i = 0; i < encoded.size(); i += 64) lines += encoded.substr(i, 64) + "\n";
    return lines;
}

TEST(Base64, DecodesValidText) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},
        {"\n\n\n", ""},
        {"QUJD\nREVG", "ABCDEF"},
        {"QUJDREVG\n", "ABCDEF"},
        {"QUJDRA==", "ABCD"},
        {"QUJDREU=", "ABCDE"},
        {"QU\nJD\nRA\n==\n", "ABCD"},
        {"+/+/", "\xfb\xff\xbf"},
        {"QUJDREVG\r\n", "ABCDEF"},
        {"QUJD\r\nREVG\r\n", "ABCDEF"},
        {" \tQU JD\tRE\r\r VG \n", "ABCDEF"},
        {"QUJDRA= =", "ABCD"},
        {"QUJDREU\r\n=", "ABCDE"},
        {"\r\n \t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::decode<Bytes>(c.text), bytesOf(c.bytes));
    }
}

TEST(Base64, DecodesMultiLineBinary) {
    for (std::size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 3000u}) {
        SCOPED_TRACE(size);
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        EXPECT_EQ(Base64::decode<Bytes>(encodeLines(bytes)), bytes);
    }
}

TEST(Base64, RejectsTextThatIsNotBase64) {
    for (const char* text : {
             "!!!!",      // nothing decodes
             "QUJD!!!!",  // bad group after a good one
             "QUJDRA",    // impossible length (a cut-off group)
             "QUJ",
             "Q",
             "QUJD\vREVG",  // white space OpenSSL's decoder does not skip either
             "QUJD\fREVG",
             " QUJ D!!!! ",
             "QU=D",          // padding inside a group
             "QUJDRA==QUJD",  // padding before the end
             "====",
             "Q===",
             "QUJDR===",
             "QUJD-REVG",
         }) {
        SCOPED_TRACE(text);
        try {
            Base64::decode<Bytes>(text);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), 32);
            EXPECT_STREQ("Error while decoding base64", e.what());
        }
    }
}

TEST(Base64, StrayCharacterDeepInLongTextRaises) {
    // A single bad character far into the text must not yield the part before it.
    const std::string good(4000, 'A');
    const struct {
        std::size_t offset;
        char bad;
    } cases[] = {{0, '!'}, {2500, '!'}, {2500, '='}, {2500, '\v'}, {3999, '!'}};
    for (const auto& c : cases) {
        std::string text = good;
        text[c.offset] = c.bad;
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.bad));
        EXPECT_THROW(Base64::decode<Bytes>(text), Base64DecodeException);
    }
    EXPECT_EQ(Base64::decode<Bytes>(good).size(), 3000u);
}

}  // namespace
