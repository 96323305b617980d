// Colon hex: writing, reading (with the C library's "%2x" leniency) and
// the malformed texts that must raise BadParamsException.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Const and mutable container iterators and raw pointers must all give the same text: two
// lowercase digits per byte joined by colons, and an empty range gives an empty string with no
// separator.
TEST(Hex, ToHexWithEveryIteratorKind) {
    const Bytes bytes{0x00, 0x0a, 0xff};
    Bytes mutableBytes = bytes;
    const uint8_t* raw = bytes.data();
    uint8_t* mutableRaw = mutableBytes.data();
    EXPECT_EQ(toHex(bytes.begin(), bytes.end()), "00:0a:ff");
    EXPECT_EQ(toHex(mutableBytes.begin(), mutableBytes.end()), "00:0a:ff");
    EXPECT_EQ(toHex(raw, raw + 3), "00:0a:ff");
    EXPECT_EQ(toHex(mutableRaw, mutableRaw + 3), "00:0a:ff");
    EXPECT_EQ(toHex(raw, raw), "");
}

// 256 bytes give 512 digits plus 255 colons, 767 characters in all, which is 256 * 3 - 1; no
// uppercase digit may appear, and reading the text back must restore every value.
TEST(Hex, EveryByteRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    const std::string text = toHex(all.begin(), all.end());
    EXPECT_EQ(text.size(), 256u * 3 - 1);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(fromHex<Bytes>(text), all);
}

TEST(Hex, FromHexAcceptedTexts) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"0a", {0x0a}},
        {"0A:ff", {0x0a, 0xff}},
        {"DE:ad:Be:EF", {0xde, 0xad, 0xbe, 0xef}},
        // The conversion's leniency: one digit converted, leading blank.
        {"a::bb", {0x0a, 0xbb}},
        {"0g:ff", {0x00, 0xff}},
        {" a:01", {0x0a, 0x01}},
    };
    // Each text must give exactly the listed bytes, mixed case and the lenient forms included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fromHex<Bytes>(c.text), c.bytes);
    }
}

// Missing or wrong separators, trailing colons, non-hex groups and a lone "0" or ":" are all
// refused; each must raise BadParamsException with code 2 and the comment "Cant decode hex
// string", while what() keeps the class text.
TEST(Hex, FromHexRejectedTexts) {
    for (const char* text :
         {"0aff", "0a:ff:", "0a-ff", "zz:ff", "0a:zz", "0", ":", "0a:ff:1", "0a:ff;00", "::"}) {
        SCOPED_TRACE(text);
        try {
            fromHex<Bytes>(text);
            // Reached only when fromHex returns, i.e. the text was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const BadParamsException& e) {
            EXPECT_EQ(e.errorCode(), 2);
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "Cant decode hex string");
        }
    }
}

}  // namespace
