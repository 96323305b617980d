// The plug-in's identity: its name, MIME type and descriptions, and the PIN cache's lock name.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Factory.h"
#include "Tesmond.h"

namespace {

TEST(Identity, NameDescriptionsAndGui) {
    // Every type gets the plug-in name Tesmond, but only the registered type gets a description;
    // another type and the empty string both get "".
    struct Case {
        const char* mimetype;
        const char* description;
    };
    const Case cases[] = {
        {"application/x-kalvern-pki", "Tesmond"},
        {"application/x-other", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mimetype);
        EXPECT_EQ(FB::getPluginName(c.mimetype), "Tesmond");
        EXPECT_EQ(FB::getPluginDescription(c.mimetype), c.description);
    }
    // The format is "type::description;" with one entry per type.
    EXPECT_EQ(FB::getPluginMimeDescription(), "application/x-kalvern-pki::Tesmond;");
    EXPECT_FALSE(FB::pluginGuiEnabled());
}

TEST(Identity, AnUnknownTypeIsRecordedWithAnEmptyDescription) {
    // describe() returns "" for an unknown type, and recorded() still keeps that type with its
    // empty description beside the known one.
    MimeDescriptions descriptions("application/x-kalvern-pki::Tesmond;");
    EXPECT_EQ(descriptions.describe("application/x-other"), "");
    EXPECT_EQ(descriptions.describe("application/x-kalvern-pki"), "Tesmond");
    const std::map<std::string, std::string> recorded{{"application/x-kalvern-pki", "Tesmond"},
                                                      {"application/x-other", ""}};
    EXPECT_EQ(descriptions.recorded(), recorded);
}

TEST(Identity, ThePinCacheLockIsNamedForTheUser) {
    // The lock name is a fixed prefix followed by the numeric user id; user 0 gets a suffix of
    // "0".
    EXPECT_EQ(Tesmond::pinCacheLockName(501), "klplugin-pcache-501");
    EXPECT_EQ(Tesmond::pinCacheLockName(0), "klplugin-pcache-0");
}

}  // namespace
