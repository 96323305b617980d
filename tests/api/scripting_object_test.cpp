// The scripting object where pages cannot reach it: a scripting object that outlives its
// plug-in object, and the list conversion of the worker functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tesmond.h"
#include "TesmondApi.h"
#include "TesmondFunctions.h"
#include "fb/harness.h"

namespace {

using FB::Harness::PageObject;

// Once the plug-in is released, each method refuses both callback forms with a queued error and
// the callback-less form with a script error, while the properties still answer.
TEST(ScriptingObject, EveryMethodFailsOnceThePluginObjectIsGoneWhileItsPropertiesStayReadable) {
    const FB::Harness::HostPtr host = boost::make_shared<FB::Harness::Host>();
    TesmondPtr plugin = boost::make_shared<Tesmond>();
    // No method reaches the registry here: lockPlugin fails first.
    const boost::shared_ptr<TesmondApi> api = boost::make_shared<TesmondApi>(plugin, host, nullptr);
    // After this reset the test holds no owner of the plug-in, so each call below finds it gone.
    plugin.reset();

    const boost::shared_ptr<PageObject> onResult = PageObject::function(host);
    const boost::shared_ptr<PageObject> onError = PageObject::function(host);
    struct Case {
        const char* method;
        FB::VariantList args;
        // What Invoke returns when callbacks are given: an empty value of the method's result
        // type.
        FB::variant queuedValue;
    };
    const Case cases[] = {
        {"getDeviceLabel", {0}, std::string()},
        {"removePin", {0}, false},
        {"getDeviceType", {0}, 0},
        {"enumerateKeys", {0, ""}, FB::VariantList()},
        {"getDeviceInfo", {0, 4}, FB::variant()},
        {"login", {0, "12345678"}, FB::variant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Each method is tried three ways: with both callbacks, with a null result callback, and
        // with no callbacks.
        FB::VariantList both = c.args, errorOnly = c.args;
        both.insert(both.end(), {onResult, onError});
        errorOnly.insert(errorOnly.end(), {FB::FBNull(), onError});
        EXPECT_EQ(api->Invoke(c.method, both), c.queuedValue);
        EXPECT_EQ(api->Invoke(c.method, errorOnly), c.queuedValue);
        try {
            // With no callbacks, the failure arrives at once as a script error whose text is the
            // code 1.
            api->Invoke(c.method, c.args);
            ADD_FAILURE() << "no script exception";
        } catch (const FB::script_error& e) {
            EXPECT_STREQ(e.what(), "1");
        }
    }
    EXPECT_TRUE(onError->calls().empty()) << "the error callback runs later on the browser thread";
    // runPending delivers the queued errors, none of them to onResult.
    host->runPending();
    EXPECT_TRUE(onResult->calls().empty());
    const std::vector<FB::Harness::Call> errors = onError->calls();
    // Six cases, each called twice with an error callback, give 2 * 6 = 12 error calls, all
    // carrying code 1 and the same message.
    ASSERT_EQ(errors.size(), 2 * std::size(cases));
    for (const FB::Harness::Call& call : errors)
        EXPECT_EQ(call.args, (FB::VariantList{1, "The plugin is invalid"}));

    // Properties need no plug-in object: version, the constants and valid still answer, and valid
    // reads true even after the reset.
    EXPECT_EQ(api->GetProperty("version"), FB::variant("4.0.5.0"));
    EXPECT_EQ(api->GetProperty("HASH_TYPE_SHA256"), FB::variant(32ul));
    EXPECT_EQ(api->GetProperty("valid"), FB::variant(true));
}

// makeFbType keeps the elements' order without sorting, so b, a, c stays b, a, c, and an empty
// vector gives an empty list.
TEST(ScriptingObject, MakeFbTypeGivesOneArrayInOrder) {
    EXPECT_EQ(makeFbType(std::vector<std::string>()), FB::variant(FB::VariantList()));
    EXPECT_EQ(makeFbType(std::vector<std::string>{"b", "a", "c"}),
              FB::variant(FB::VariantList{"b", "a", "c"}));
}

}  // namespace
