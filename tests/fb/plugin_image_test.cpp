// The plug-in image's boundary: only the three entry points are exported.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "fb/PluginCore.h"
#include "klnp/klnp.h"

namespace {

TEST(PluginImage, ExportsOnlyTheThreeEntryPoints) {
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps the image's symbols private to
    // this handle, so dlsym sees only what the image itself exports.
    void* image = dlopen(FB_TOY_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();
    // Each of the three entry points must resolve.
    for (const char* name : {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"})
        EXPECT_NE(dlsym(image, name), nullptr) << name;
    // The framework layer's and the plug-in's own functions stay inside.
    for (const char* name :
         {"_ZN2FB18getFactoryInstanceEv",
          "_ZN2FB15describeMimeTypeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_"})
        EXPECT_EQ(dlsym(image, name), nullptr) << name;
    // Zero-initialised so any function the image does not fill in stays null and the checks below
    // catch it.
    KlnpPluginFuncs funcs{};
    auto getEntryPoints = reinterpret_cast<KlnpGetEntryPointsFunc>(dlsym(image, "NP_GetEntryPoints"));
    ASSERT_EQ(getEntryPoints(&funcs), KLNPERR_NO_ERROR);
    EXPECT_NE(funcs.newp, nullptr);
    EXPECT_NE(funcs.destroy, nullptr);
    EXPECT_NE(funcs.getscriptableobject, nullptr);
    auto initialize = reinterpret_cast<KlnpInitializeFunc>(dlsym(image, "NP_Initialize"));
    // A null argument is rejected as an invalid parameter, so nothing is set up and the shutdown
    // that follows has nothing to undo.
    EXPECT_EQ(initialize(nullptr), KLNPERR_INVALID_PARAM);
    auto shutdown = reinterpret_cast<KlnpShutdownFunc>(dlsym(image, "NP_Shutdown"));
    EXPECT_EQ(shutdown(), KLNPERR_GENERIC_ERROR);  // nothing was initialised
    dlclose(image);
}

// Entries are separated by ';' and each is type, extensions and description split by ':'; the
// matching type's description is returned, "" when no entry matches or the entry has none, as in
// "a/b" alone giving "".
TEST(PluginIdentity, DescriptionsComeFromTheMimeString) {
    struct Case {
        const char* mimeString;
        const char* type;
        const char* description;
    };
    const Case cases[] = {
        {"application/x-kalvern-pki::Tesmond;", "application/x-kalvern-pki", "Tesmond"},
        {"application/x-kalvern-pki::Tesmond;", "application/x-other", ""},
        {"a/b:x,y:First;c/d::Second", "c/d", "Second"},
        {"a/b:x,y:First;c/d::Second", "a/b", "First"},
        {"a/b", "a/b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FB::describeMimeType(c.mimeString, c.type), c.description) << c.type;
}

}  // namespace
