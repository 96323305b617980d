// Loading the module into a context: refused modules, double loading,
// C_Initialize answering "already initialized", library texts.

#include "p11_test_support.h"

namespace {

using p11test::takeError;

class ModuleLoad : public softtoken::testing::SoftTokenTest {};

TEST_F(ModuleLoad, RefusesModulesWithoutBothLists) {
    // The first three entries are stub modules and the last is a path with no file. Each one must
    // fail to load and queue the load-module reason under PKCS11_CTX_load. The context is freed
    // after each failed load.
    const char* paths[] = {STUB_NO_EXTENDED, STUB_EXT_FAILS, STUB_LIST_FAILS, "/nonexistent/libnone.so"};
    for (const char* path : paths) {
        PKCS11_CTX* ctx = PKCS11_CTX_new();
        ERR_clear_error();
        EXPECT_EQ(PKCS11_CTX_load(ctx, path), -1) << path;
        EXPECT_QUEUED("PKCS11_CTX_load", PKCS11_LOAD_MODULE_ERROR);
        PKCS11_CTX_free(ctx);
    }
    CK_FUNCTION_LIST_PTR funcs = nullptr;
    KL_EXT_FUNCTION_LIST_PTR ext = nullptr;
    // Called directly, with no path C_LoadModule returns null and C_UnloadModule with a null
    // handle answers CKR_ARGUMENTS_BAD.
    EXPECT_EQ(C_LoadModule(nullptr, &funcs, &ext), nullptr);
    EXPECT_EQ(C_UnloadModule(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleLoad, SecondLoadOfAContextIsRefusedAndANewContextLoadsAgain) {
    // The log is switched on before either load, so both C_Initialize answers are recorded in
    // order.
    soft().enableCallLog();
    PKCS11_CTX* first = PKCS11_CTX_new();
    ASSERT_EQ(PKCS11_CTX_load(first, modulePath().c_str()), 0);
    // A context that already holds a module refuses a second load and queues the module-loaded
    // reason.
    EXPECT_EQ(PKCS11_CTX_load(first, modulePath().c_str()), -1);
    EXPECT_QUEUED("PKCS11_CTX_load", PKCS11_MODULE_LOADED_ERROR);

    // The module is initialised already: 0x191 still loads the new context.
    PKCS11_CTX* second = PKCS11_CTX_new();
    ASSERT_EQ(PKCS11_CTX_load(second, modulePath().c_str()), 0);
    std::vector<CK_RV> inits;
    for (auto& c : soft().callLog())
        if (c.function == "C_Initialize") inits.push_back(c.rv);
    // There are exactly two C_Initialize calls: the first load's succeeds and the second context's
    // gets already-initialized, which the load accepts, so no error is queued.
    EXPECT_EQ(inits, (std::vector<CK_RV>{CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED}));
    EXPECT_FALSE(takeError().present);

    // Texts of C_GetInfo are trimmed.
    for (PKCS11_CTX* ctx : {first, second}) {
        ASSERT_NE(ctx->manufacturer, nullptr);
        std::string m = ctx->manufacturer, d = ctx->description;
        EXPECT_FALSE(m.empty());
        EXPECT_NE(m.back(), ' ');
        EXPECT_FALSE(d.empty());
        EXPECT_NE(d.back(), ' ');
    }
    // Unloading the second context leaves the first able to unload too.
    EXPECT_EQ(PKCS11_CTX_unload(second), 0);
    EXPECT_EQ(PKCS11_CTX_unload(first), 0);
    // Nothing left to unload.
    EXPECT_EQ(PKCS11_CTX_unload(first), static_cast<int>(CKR_ARGUMENTS_BAD));
    PKCS11_CTX_free(second);
    PKCS11_CTX_free(first);
}

TEST_F(ModuleLoad, InitArgsAreKeptAsACopy) {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    std::string args = "x";
    // The arguments are stored as a copy: changing the caller's string afterwards leaves "x".
    // Passing null clears the stored value.
    PKCS11_CTX_init_args(ctx, args.c_str());
    args[0] = 'y';
    EXPECT_STREQ(PRIVCTX(ctx)->init_args, "x");
    PKCS11_CTX_init_args(ctx, nullptr);
    EXPECT_EQ(PRIVCTX(ctx)->init_args, nullptr);
    PKCS11_CTX_free(ctx);
}

}  // namespace
