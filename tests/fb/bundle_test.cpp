// The browser's reading of a plug-in bundle's Info.plist: the executable and the MIME types, and
// a clear refusal of what it cannot use.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_folder.h"

namespace {

// Wraps a body in an XML declaration, a comment and a plist element, so every case also makes the
// parser skip the prolog and the comment before it reaches the body. An empty body still gives a
// plist element with nothing inside.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->\n<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

TEST(InfoPlist, ExecutableAndMimeTypes) {
    // Alongside the two keys the parser reads, the body has keys it must skip: a name with an
    // entity, and an array of mixed values that ends in an empty string. The MIME list keeps
    // document order, and a type whose dict is empty still counts.
    Browser::BundleInfo info = Browser::parseInfoPlist(plist(R"(<dict>
  <key>CFBundleName</key><string>A &amp; B</string>
  <key>Flags</key><array><true/><integer>3</integer><string/></array>
  <key>CFBundleExecutable</key><string>npTesmond</string>
  <key>WebPluginMIMETypes</key>
  <dict>
    <key>application/x-kalvern-pki</key><dict><key>WebPluginTypeDescription</key><string>Tesmond</string></dict>
    <key>application/x-second</key><dict/>
  </dict>
</dict>)"));
    EXPECT_EQ(info.executable, "npTesmond");
    EXPECT_EQ(info.mimeTypes,
              (std::vector<std::string>{"application/x-kalvern-pki", "application/x-second"}));
}

TEST(InfoPlist, WhatCannotBeUsedIsRefusedWithItsReason) {
    const std::string types = "<key>WebPluginMIMETypes</key><dict><key>a/b</key><dict/></dict>";
    const std::string executable = "<key>CFBundleExecutable</key><string>npX</string>";
    struct Case {
        std::string text;
        const char* message;
    };
    // Each case pairs an input with the exact what() text. A relative path such as "../../npX" is
    // refused with the same text as a missing executable key. A dict whose closing tags never come
    // runs into the end of the input.
    const Case cases[] = {
        {"", "malformed Info.plist: unexpected end"},
        {"<dict>", "malformed Info.plist: no <plist> element"},
        {plist("<dict>" + types + "</dict>"), "Info.plist names no executable"},
        {plist("<dict><key>CFBundleExecutable</key><string>../../npX</string>" + types + "</dict>"),
         "Info.plist names no executable"},
        {plist("<dict>" + executable + "</dict>"), "Info.plist registers no MIME type"},
        {plist("<array/>"), "malformed Info.plist: no top-level dict"},
        {plist("<dict><string>x</string></dict>"), "malformed Info.plist: a dict entry without its key"},
        {plist("<dict>" + executable + types), "malformed Info.plist: unexpected end"},
        {plist("<dict><key>K</key><string>&bogus;</string></dict>"), "malformed Info.plist: unknown entity"},
        {plist("<dict><key>K</key><blob/></dict>"), "malformed Info.plist: unknown element <blob>"},
        {plist("<dict><key>K</key><string>x</dict>"), "malformed Info.plist: expected </string>"},
    };
    // SCOPED_TRACE prints the input of a failing case. A parse that succeeds is recorded by
    // ADD_FAILURE, and any exception that is not a std::runtime_error escapes and fails the whole
    // test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Browser::parseInfoPlist(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
