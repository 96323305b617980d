// Registered scripting objects: built-in members, properties, read-only attributes and
// dynamic attributes.
#include <gtest/gtest.h>

#include "fb/harness.h"

namespace {

using FB::variant;

class Counted : public FB::JSAPIAuto {
public:
    explicit Counted(bool valid = true)
        : m_valid(valid) {
        // "version" takes a dummy setter, which accepts assignments and ignores them. "fixed" has
        // a getter only, so assigning to it throws. "stored" reads and writes the member.
        registerProperty("version",
                         FB::make_property(this, &Counted::version, FB::detail::properties::dummySetter()));
        registerProperty("fixed", FB::make_property(this, &Counted::version));
        registerProperty(
            "stored", [this] { return stored; }, [this](const variant& v) { stored = v; });
        // A third argument of true marks the attribute read-only: LIMIT and MASK are, open is not.
        registerAttribute("LIMIT", 7, true);
        registerAttribute("MASK", 32ul, true);
        registerAttribute("open", 1, false);
    }
    bool get_valid() override { return m_valid; }
    std::string version() {
        // reads counts getter runs, which shows that property values are not cached.
        ++reads;
        return "4.0.5.0";
    }
    int reads = 0;
    variant stored;

private:
    bool m_valid;
};

TEST(JSAPIAuto, BuiltInMembers) {
    Counted api(false);
    EXPECT_EQ(api.Invoke("toString", {}).cast<std::string>(), "<JSAPI-Auto Javascript Object>");
    EXPECT_EQ(api.GetProperty("value").cast<std::string>(), "<JSAPI-Auto Javascript Object>");
    EXPECT_FALSE(api.GetProperty("valid").cast<bool>());
    // A JSAPIAuto built with a text uses that text for toString.
    EXPECT_EQ(FB::JSAPIAuto("custom").Invoke("toString", {}).cast<std::string>(), "custom");
    EXPECT_EQ(api.Invoke("getAttribute", {"LIMIT"}).cast<int>(), 7);
    // An unknown attribute yields an empty variant, not an error. An unknown method throws
    // script_error.
    EXPECT_TRUE(api.Invoke("getAttribute", {"nothing"}).empty());
    EXPECT_THROW(api.Invoke("noSuchMethod", {}), FB::script_error);
}

TEST(JSAPIAuto, PropertiesRunTheirGetterOnEveryReadAndIgnoreDummyAssignments) {
    Counted api;
    EXPECT_EQ(api.GetProperty("version").cast<std::string>(), "4.0.5.0");
    api.SetProperty("version", "other");
    EXPECT_EQ(api.GetProperty("version").cast<std::string>(), "4.0.5.0");
    // Two reads make two getter runs. The ignored assignment in between runs no getter.
    EXPECT_EQ(api.reads, 2);
    api.SetProperty("stored", 5);
    EXPECT_EQ(api.GetProperty("stored").cast<int>(), 5);
    EXPECT_THROW(api.SetProperty("fixed", 1), FB::script_error);
}

TEST(JSAPIAuto, SetAttributeRefusesReadOnlyAttributes) {
    Counted api;
    try {
        api.Invoke("setAttribute", {"MASK", 1});
        ADD_FAILURE() << "no exception";
    } catch (const FB::script_error& e) {
        EXPECT_STREQ(e.what(), "Cannot set read-only property MASK");
    }
    // MASK was registered as unsigned long and is read back as unsigned long long.
    EXPECT_EQ(api.GetProperty("MASK").cast<unsigned long long>(), 32u);
    api.Invoke("setAttribute", {"open", 2});
    // setAttribute on an unknown name adds a writable attribute.
    api.Invoke("setAttribute", {"added", "x"});
    EXPECT_EQ(api.GetProperty("open").cast<int>(), 2);
    EXPECT_EQ(api.GetProperty("added").cast<std::string>(), "x");
}

TEST(JSAPIAuto, PageAssignmentsFollowTheDynamicAttributesSetting) {
    struct Case {
        bool dynamic;
        int limitAfter;
        bool addsNew;
    };
    for (const Case& c : {Case{true, 9, true}, Case{false, 7, false}}) {
        SCOPED_TRACE(c.dynamic ? "dynamic" : "fixed");
        Counted api;
        api.setDynamicAttributes(c.dynamic);
        // With dynamic attributes on, a page assignment overwrites the read-only LIMIT (7 becomes
        // 9) and clears its read-only flag, and new names are added. With them off, LIMIT stays 7
        // and "fresh" is not added.
        api.SetProperty("LIMIT", 9);
        EXPECT_EQ(api.GetProperty("LIMIT").cast<int>(), c.limitAfter);
        EXPECT_EQ(api.isReadOnlyAttribute("LIMIT"), !c.dynamic);
        api.SetProperty("fresh", 1);
        EXPECT_EQ(api.HasProperty("fresh"), c.addsNew);
        api.SetProperty("toString", 1);  // methods are never replaced
        EXPECT_TRUE(api.HasMethod("toString"));
    }
}

TEST(JSAPIAuto, ListsRegisteredMembersInOrder) {
    Counted api;
    // Built-in members come first, then registration order.
    EXPECT_EQ(api.getAttributeNames(), (std::vector<std::string>{"LIMIT", "MASK", "open"}));
    EXPECT_EQ(api.getMethodNames(), (std::vector<std::string>{"toString", "getAttribute", "setAttribute"}));
    EXPECT_EQ(api.getPropertyNames(),
              (std::vector<std::string>{"value", "valid", "version", "fixed", "stored"}));
    // 11 = 3 attributes + 3 methods + 5 properties.
    EXPECT_EQ(api.getMemberNames().size(), 11u);
}

TEST(JSAPIAuto, WeakReferencesDoNotKeepTheObjectAlive) {
    auto owner = boost::make_shared<Counted>();
    // A variant holding a weak_ptr converts to the live object while its owner exists. Afterwards
    // it converts to a null pointer.
    variant weak{boost::weak_ptr<Counted>(owner)};
    EXPECT_EQ(weak.convert_cast<FB::JSAPIPtr>(), owner);
    owner.reset();
    EXPECT_FALSE(weak.convert_cast<FB::JSAPIPtr>());
    variant strong(boost::make_shared<Counted>());
    EXPECT_TRUE(strong.convert_cast<FB::JSAPIPtr>());
}

}  // namespace
