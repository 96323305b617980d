// Method wrappers: argument checks and their texts, parameter forms, result conversion.
#include <gtest/gtest.h>

#include "fb/harness.h"

namespace {

using FB::variant;
using FB::VariantList;
// The optional trailing result and error callbacks that every registered method takes.
typedef boost::optional<FB::JSObjectPtr> Callback;

// A scripting object whose members record how the wrapper converted their arguments.
class Recorder : public FB::JSAPIAuto {
public:
    // An enum result: the wrapper hands it to script as the Int 4.
    enum class Shade { Dark = 4 };

    Recorder() {
        // make_method builds a wrapper that checks the count and types of script arguments before
        // calling the member.
        registerMethod("seven", FB::make_method(this, &Recorder::seven));
        registerMethod("anyThenRequired", FB::make_method(this, &Recorder::anyThenRequired));
        registerMethod("optional", FB::make_method(this, &Recorder::optional));
        registerMethod("nothing", FB::make_method(this, &Recorder::nothing));
        registerMethod("shade", FB::make_method(this, &Recorder::shade));
        registerMethod("names", FB::make_method(this, &Recorder::names));
    }

    // Returns every converted argument, with the callbacks reduced to whether they were given, so
    // the tests can compare the whole list.
    VariantList seven(unsigned long id, const std::string& text, const FB::variant& any,
                      const FB::VariantMap& options, const boost::optional<std::string>& extra,
                      Callback result, Callback error) {
        ++calls;
        return VariantList{id, text, any, options, extra, bool(result), bool(error)};
    }
    // The any value comes before a required string. With no arguments at all, the error names
    // argument 2, not argument 1.
    VariantList anyThenRequired(const FB::variant& any, const std::string& data, Callback, Callback) {
        ++calls;
        return VariantList{any, data};
    }
    VariantList optional(const boost::optional<FB::variant>& options, Callback result, Callback error) {
        ++calls;
        return VariantList{bool(options), bool(result), bool(error)};
    }
    void nothing(unsigned long, Callback, Callback) { ++calls; }
    Shade shade(unsigned long, Callback, Callback) { return Shade::Dark; }
    std::vector<std::string> names(const std::string& a, Callback, Callback) { return {a, "b"}; }

    // Counts member runs, proving that rejected arguments never reach a member.
    int calls = 0;
};

class MethodWrapper : public ::testing::Test {
protected:
    boost::shared_ptr<Recorder> api = boost::make_shared<Recorder>();
    FB::Harness::HostPtr host = boost::make_shared<FB::Harness::Host>();
};

TEST_F(MethodWrapper, ArgumentErrorsRaiseTheirTextsBeforeTheMemberRuns) {
    struct Case {
        const char* method;
        VariantList args;
        const char* text;
    };
    // Argument numbers in the texts start at 1. Eight arguments against seven parameters give the
    // too-many text. "abc" cannot become an unsigned long, although "8" can in the next test.
    // Index 6 is the result callback, which a string cannot fill.
    const Case cases[] = {
        {"seven",
         {1, "t", 0, FB::VariantMap(), "e", FB::FBNull(), FB::FBNull(), 8},
         "Too many arguments, expected 7."},
        {"seven", {}, "Error: Argument 1 is not optional."},
        {"seven", {1}, "Error: Argument 2 is not optional."},
        // the any value at 3 may be missing, the option object at 4 may not
        {"seven", {1, "t"}, "Error: Argument 4 is not optional."},
        {"seven", {1, "t", 0}, "Error: Argument 4 is not optional."},
        {"seven",
         {"abc", "t", 0, FB::VariantMap()},
         "Invalid argument conversion from std::string to unsigned long at index 1"},
        {"seven", {1, "t", 0, 5}, "Invalid argument conversion from int to FB::VariantMap at index 4"},
        {"seven",
         {1, "t", 0, "x"},
         "Invalid argument conversion from std::string to FB::VariantMap at index 4"},
        {"seven",
         {1, "t", 0, FB::VariantMap(), "e", "f"},
         "Invalid argument conversion from std::string to FB::JSObjectPtr at index 6"},
        {"anyThenRequired", {}, "Error: Argument 2 is not optional."},
        {"optional", {1, 2, 3, 4}, "Too many arguments, expected 3."},
        {"nothing", {}, "Error: Argument 1 is not optional."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            api->Invoke(c.method, c.args);
            ADD_FAILURE() << "no exception";
        } catch (const FB::invalid_arguments& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(api->calls, 0);
}

TEST_F(MethodWrapper, OptionalOptionObjectAndAnyValueParameters) {
    auto page = FB::Harness::PageObject::object(host, {{"mode", 2}});
    auto f = FB::Harness::PageObject::function(host);
    struct Case {
        const char* what;
        VariantList args;
        VariantList expected;
    };
    const Case cases[] = {
        {"null options give an empty map; absent optionals",
         {7, "t", FB::FBNull(), FB::FBNull()},
         {7ul, "t", FB::FBNull(), FB::VariantMap(), variant(), false, false}},
        {"undefined options; undefined optional string",
         {"8", "t", variant(), variant(), variant(), variant(f), FB::FBNull()},
         {8ul, "t", variant(), FB::VariantMap(), variant(), true, false}},
        {"page object options; both callbacks",
         {7.0, "t", 1.5, variant(page), "x", variant(f), variant(f)},
         {7ul, "t", 1.5, FB::VariantMap{{"mode", 2}}, "x", true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(api->Invoke("seven", c.args).cast<VariantList>(), c.expected);
    }
    EXPECT_EQ(api->Invoke("anyThenRequired", {FB::FBNull(), "d"}).cast<VariantList>(),
              (VariantList{FB::FBNull(), "d"}));
    EXPECT_EQ(api->Invoke("optional", {}).cast<VariantList>(), (VariantList{false, false, false}));
    // Null for an optional variant counts as absent, but the 0 in the next call counts as present.
    EXPECT_EQ(api->Invoke("optional", {FB::FBNull(), f}).cast<VariantList>(),
              (VariantList{false, true, false}));
    EXPECT_EQ(api->Invoke("optional", {0, f}).cast<VariantList>(), (VariantList{true, true, false}));
}

TEST_F(MethodWrapper, ResultsBecomeScriptValues) {
    // A void member returns an empty variant.
    EXPECT_TRUE(api->Invoke("nothing", {1}).empty());
    variant shade = api->Invoke("shade", {1});
    EXPECT_EQ(shade.kind(), variant::Kind::Int);
    EXPECT_EQ(shade.cast<int>(), 4);
    EXPECT_EQ(api->Invoke("names", {"a"}).cast<VariantList>(), (VariantList{"a", "b"}));
}

}  // namespace
