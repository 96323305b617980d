// Script value conversions both ways: what C++ values become for the page, and what page
// values convert to.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <functional>

#include "fb/harness.h"

namespace {

using FB::variant;
using Kind = FB::variant::Kind;

// Red = 3 so the enum's case shows its underlying value, "3", as an Int.
enum class Colour { Red = 3 };

struct ToPageCase {
    const char* what;
    variant value;
    Kind kind;
    const char* text;  // the string form, as a page receives unsigned and 64-bit numbers
};

// Every unsigned type, even 7u, becomes UInt64, and long long becomes Int64; the string form is
// checked alongside each kind.
TEST(VariantToPage, EachCppTypeBecomesItsScriptKind) {
    const ToPageCase cases[] = {
        {"string", std::string("abc"), Kind::String, "abc"},
        {"C string", "abc", Kind::String, "abc"},
        {"bool", true, Kind::Bool, "true"},
        {"int", 5, Kind::Int, "5"},
        {"short", static_cast<short>(-2), Kind::Int, "-2"},
        {"enum", Colour::Red, Kind::Int, "3"},
        {"unsigned long", 4000000000ul, Kind::UInt64, "4000000000"},
        {"unsigned int", 7u, Kind::UInt64, "7"},
        {"unsigned short", static_cast<unsigned short>(3), Kind::UInt64, "3"},
        {"long long", -3ll, Kind::Int64, "-3"},
        {"double", 1.5, Kind::Double, "1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(c.value.convert_cast<std::string>(), c.text);
    }
    // Exact casts give a number back in the type it was stored from; other types fail.
    EXPECT_EQ(variant(4000000000ul).cast<unsigned long>(), 4000000000ul);
    EXPECT_TRUE(variant(Colour::Red).is_of_type<int>());
    // An int 5 is not an exact unsigned long, so the exact cast that follows throws.
    EXPECT_FALSE(variant(5).is_of_type<unsigned long>());
    EXPECT_THROW(variant(5).cast<unsigned long>(), FB::bad_variant_cast);
    EXPECT_THROW(variant("5").cast<int>(), FB::bad_variant_cast);
    // FBNull is null, while a default variant and an empty optional are both empty.
    EXPECT_TRUE(variant(FB::FBNull()).is_null());
    EXPECT_TRUE(variant().empty());
    EXPECT_TRUE(variant(boost::optional<int>()).empty());
}

TEST(VariantToPage, NestedContainersKeepTheirShape) {
    // The second row is an empty map and must survive as an empty map, not vanish from the list.
    std::vector<std::map<std::string, std::string>> rows{{{"rdn", "CN"}, {"value", "x"}}, {}};
    variant v(rows);
    ASSERT_EQ(v.kind(), Kind::List);
    FB::VariantList list = v.cast<FB::VariantList>();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(list[0].kind(), Kind::Map);
    EXPECT_EQ(list[0].cast<FB::VariantMap>().at("value").cast<std::string>(), "x");
    EXPECT_TRUE(list[1].cast<FB::VariantMap>().empty());
    EXPECT_EQ(variant(std::vector<std::string>()).cast<FB::VariantList>().size(), 0u);
}

// A conversion that must give `expected`, or fail with bad_variant_cast when it is empty.
template <class T>
struct FromPageCase {
    const char* what;
    variant value;
    boost::optional<T> expected;
};

// template is required before convert_cast because c.value is reached through the dependent type
// FromPageCase<T>.
template <class T>
void checkConversions(const std::vector<FromPageCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected) {
            EXPECT_EQ(c.value.template convert_cast<T>(), *c.expected);
        } else {
            EXPECT_THROW(c.value.template convert_cast<T>(), FB::bad_variant_cast);
        }
    }
}

// Fractions truncate (7.9 gives 7), leading blanks are skipped and parsing stops at the first
// non-digit ("4x" gives 4); negatives, 1e30, NaN, null, undefined and objects are refused rather
// than wrapped or clamped.
TEST(VariantFromPage, UnsignedNumbers) {
    checkConversions<unsigned long>({
        {"number", 7, 7ul},
        {"fraction truncates", 7.9, 7ul},
        {"boolean", true, 1ul},
        {"digits of a large id", "4000000000", 4000000000ul},
        {"leading blanks", " 7", 7ul},
        {"trailing text", "4x", 4ul},
        {"largest", "18446744073709551615", ULONG_MAX},
        {"no digits", "abc", boost::none},
        {"negative text", "-1", boost::none},
        {"negative number", -1, boost::none},
        {"too large", 1e30, boost::none},
        {"not a number", std::nan(""), boost::none},
        {"null", FB::FBNull(), boost::none},
        {"undefined", variant(), boost::none},
        {"object", FB::VariantMap(), boost::none},
    });
}

// 3000000000.0 exceeds INT_MAX (2147483647) and so is refused for int.
TEST(VariantFromPage, SignedAndFloatingNumbers) {
    checkConversions<int>({
        {"negative text", "-5", -5},
        {"too large for int", 3000000000.0, boost::none},
        {"too large text", "99999999999", boost::none},
        {"unsigned in range", 12ul, 12},
    });
    checkConversions<double>({
        {"text", "2.5", 2.5},
        {"int", 3, 3.0},
        {"list", FB::VariantList(), boost::none},
    });
}

// Text is true for "true", "yes", "y", "t" in any case and "1", false for anything else such as
// "on"; a nonzero number is true except that a fraction below one, 0.5, counts as false; NaN,
// objects and null are refused.
TEST(VariantFromPage, BooleanIdiom) {
    checkConversions<bool>({
        {"true", true, true},
        {"TRUE", "TRUE", true},
        {"Yes", "Yes", true},
        {"y", "y", true},
        {"t", "t", true},
        {"1 as text", "1", true},
        {"on", "on", false},
        {"0 as text", "0", false},
        {"empty text", "", false},
        {"number 1", 1, true},
        {"number 0", 0, false},
        {"number 2.0", 2.0, true},
        {"fraction below one", 0.5, false},
        {"large id", 4000000000ul, true},
        {"largest unsigned", ULONG_MAX, true},
        {"not a number", std::nan(""), boost::none},
        {"object", FB::VariantMap(), boost::none},
        {"null", FB::FBNull(), boost::none},
    });
}

// Numbers and booleans turn into their text; objects, arrays and null are refused.
TEST(VariantFromPage, Strings) {
    checkConversions<std::string>({
        {"string", "x", std::string("x")},
        {"int", 5, std::string("5")},
        {"unsigned", 4000000000ul, std::string("4000000000")},
        {"boolean", false, std::string("false")},
        {"object", FB::VariantMap{{"a", 1}}, boost::none},
        {"array", FB::VariantList{1}, boost::none},
        {"null", FB::FBNull(), boost::none},
    });
}

class PageObjects : public ::testing::Test {
protected:
    // Each test gets a fresh harness host that the page objects it builds belong to.
    FB::Harness::HostPtr host = boost::make_shared<FB::Harness::Host>();
};

TEST_F(PageObjects, ObjectsBecomeMapsWithNestedPageObjectsKept) {
    auto inner = FB::Harness::PageObject::object(host, {{"z", 1}});
    auto page = FB::Harness::PageObject::object(host, {{"b", "two"}, {"a", 1}, {"inner", variant(inner)}});
    FB::VariantMap map = variant(page).convert_cast<FB::VariantMap>();
    ASSERT_EQ(map.size(), 3u);
    // VariantMap is ordered by key, so "a" comes first although "b" was given first.
    EXPECT_EQ(map.begin()->first, "a");  // ascending key order
    EXPECT_EQ(map.at("b").cast<std::string>(), "two");
    // A nested page object stays the same page object and is not converted.
    EXPECT_EQ(map.at("inner").cast<FB::JSObjectPtr>(), inner);
    EXPECT_THROW(variant(page).convert_cast<FB::VariantList>(), FB::bad_variant_cast);
}

TEST_F(PageObjects, ArraysBecomeListsAndVectors) {
    auto array = FB::Harness::PageObject::array(host, {"a", "b", 3});
    FB::VariantList list = variant(array).convert_cast<FB::VariantList>();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].cast<int>(), 3);
    // Elements convert one by one, so the number 3 becomes "3".
    EXPECT_EQ(variant(array).convert_cast<std::vector<std::string>>(),
              (std::vector<std::string>{"a", "b", "3"}));
    auto objects = FB::Harness::PageObject::array(host, {variant(FB::Harness::PageObject::object(host, {}))});
    // One element that cannot become a string fails the whole vector conversion.
    EXPECT_THROW(variant(objects).convert_cast<std::vector<std::string>>(), FB::bad_variant_cast);
}

TEST_F(PageObjects, NestedPageValuesConvertLevelByLevel) {
    variant page = FB::Harness::toPage(host, FB::VariantList{FB::VariantMap{{"rdn", "CN"}, {"value", "x"}}});
    ASSERT_EQ(page.kind(), variant::Kind::Object);
    // Conversion unwraps only one level; the inner entries remain page objects until converted
    // themselves.
    FB::VariantList outer = page.convert_cast<FB::VariantList>();
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].kind(), variant::Kind::Object);  // inner objects stay page objects
    EXPECT_EQ(outer[0].convert_cast<FB::VariantMap>(), (FB::VariantMap{{"rdn", "CN"}, {"value", "x"}}));
}

TEST_F(PageObjects, AnyObjectConvertsToAPageFunction) {
    auto page = FB::Harness::PageObject::object(host, {});
    EXPECT_EQ(variant(page).convert_cast<FB::JSObjectPtr>(), page);
    // Null converts to an empty pointer instead of failing.
    EXPECT_FALSE(variant(FB::FBNull()).convert_cast<FB::JSObjectPtr>());
    EXPECT_THROW(variant(2).convert_cast<FB::JSObjectPtr>(), FB::bad_variant_cast);
    EXPECT_THROW(variant("f").convert_cast<FB::JSObjectPtr>(), FB::bad_variant_cast);
}

TEST(BadVariantCast, SaysBadCast) {
    // The message is "bad cast" whatever the two type names passed in.
    EXPECT_STREQ(FB::bad_variant_cast("a", "b").what(), "bad cast");
}

}  // namespace
