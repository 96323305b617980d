// Loading the vendor module and the token library context.

#include "libp11-int.h"

#include <dlfcn.h>

namespace {

// The process-wide module record: the module most recently loaded.
kl_p11_module* processModule = nullptr;

}  // namespace

extern "C" {

// Opens the library at path and fills *funcs and *ext_funcs from its standard and extended list
// getters. Both getters must exist and answer CKR_OK; otherwise the library is closed, the record
// freed and nullptr returned.
kl_p11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST_PTR_PTR funcs,
                            KL_EXT_FUNCTION_LIST_PTR* ext_funcs) {
    if (path == nullptr) return nullptr;
    // The record comes zero-filled. The magic value lets C_UnloadModule refuse a pointer that is
    // not such a record.
    auto* mod = static_cast<kl_p11_module*>(pkcs11_malloc(sizeof(kl_p11_module)));
    if (mod == nullptr) return nullptr;
    mod->magic = KL_P11_MODULE_MAGIC;
    // RTLD_NOW resolves every symbol of the library when it opens, so an unresolved one fails here
    // rather than at a later call.
    mod->handle = dlopen(path, RTLD_NOW);
    if (mod->handle != nullptr) {
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(mod->handle, KL_PKCS11_FUNCTION_LIST_SYMBOL));
        auto getExt = reinterpret_cast<KL_C_EX_GetFunctionListExtended>(
            dlsym(mod->handle, KL_PKCS11_FUNCTION_LIST_EXT_SYMBOL));
        if (getList != nullptr && getList(funcs) == CKR_OK && getExt != nullptr &&
            getExt(ext_funcs) == CKR_OK)
            return mod;
        dlclose(mod->handle);
    }
    OPENSSL_free(mod);
    return nullptr;
}

CK_RV C_UnloadModule(kl_p11_module* mod) {
    if (mod == nullptr || mod->magic != KL_P11_MODULE_MAGIC) return CKR_ARGUMENTS_BAD;
    if (mod->handle != nullptr) dlclose(mod->handle);
    // The process-wide pointer is dropped only when it names this record, so it does not keep
    // pointing at the record freed below.
    if (processModule == mod) processModule = nullptr;
    OPENSSL_free(mod);
    return CKR_OK;
}

PKCS11_CTX* PKCS11_CTX_new(void) {
    ERR_load_PKCS11_strings();
    // The context and its private part both come zero-filled, so a new context has no module
    // handle, no init arguments and no strings. If the private part cannot be had, the context is
    // freed too.
    auto* ctx = static_cast<PKCS11_CTX*>(pkcs11_malloc(sizeof(PKCS11_CTX)));
    if (ctx == nullptr) return nullptr;
    ctx->_private = pkcs11_malloc(sizeof(PKCS11_ctx_private));
    if (ctx->_private == nullptr) {
        OPENSSL_free(ctx);
        return nullptr;
    }
    return ctx;
}

void PKCS11_CTX_init_args(PKCS11_CTX* ctx, const char* init_args) {
    PKCS11_ctx_private* cpriv = PRIVCTX(ctx);
    // Frees the earlier copy before keeping a fresh duplicate. A nullptr argument just clears it.
    OPENSSL_free(cpriv->init_args);
    cpriv->init_args = init_args != nullptr ? OPENSSL_strdup(init_args) : nullptr;
}

int PKCS11_CTX_load(PKCS11_CTX* ctx, const char* path) {
    PKCS11_ctx_private* cpriv = PRIVCTX(ctx);
    // A context holds one module at a time. A second load fails until PKCS11_CTX_unload clears the
    // handle.
    if (cpriv->handle != nullptr) {
        P11err(PKCS11_F_CTX_LOAD, PKCS11_MODULE_LOADED_ERROR);
        return -1;
    }
    cpriv->handle = C_LoadModule(path, &cpriv->method, &cpriv->ext);
    if (cpriv->handle == nullptr) {
        P11err(PKCS11_F_CTX_LOAD, PKCS11_LOAD_MODULE_ERROR);
        return -1;
    }
    processModule = cpriv->handle;

    // Zeroed arguments give no mutex callbacks, and CKF_OS_LOCKING_OK lets the module use the
    // system's own locking. CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted because the module may
    // already be initialised in this process.
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = cpriv->method->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        P11err_rv(PKCS11_F_CTX_LOAD, rv);
        return -1;
    }
    CK_INFO info = {};
    rv = cpriv->method->C_GetInfo(&info);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_CTX_LOAD, rv);
        return -1;
    }
    // Strings from an earlier load are freed first. CK_INFO's texts are fixed-width and
    // blank-padded, so pkcs11_strdup trims the trailing blanks and adds a terminator.
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    ctx->manufacturer =
        pkcs11_strdup(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
    ctx->description =
        pkcs11_strdup(reinterpret_cast<const char*>(info.libraryDescription), sizeof info.libraryDescription);
    return 0;
}

// Finalises the module and unloads this context's module record. A context
// that was never loaded has nothing to finalise and answers CKR_ARGUMENTS_BAD.
int PKCS11_CTX_unload(PKCS11_CTX* ctx) {
    PKCS11_ctx_private* cpriv = PRIVCTX(ctx);
    if (cpriv->handle == nullptr) return static_cast<int>(CKR_ARGUMENTS_BAD);
    // C_Finalize's result is not consulted; only the unload's result is returned. Clearing the
    // handle and both lists lets the context load a module again.
    cpriv->method->C_Finalize(nullptr);
    CK_RV rv = C_UnloadModule(cpriv->handle);
    cpriv->handle = nullptr;
    cpriv->method = nullptr;
    cpriv->ext = nullptr;
    return static_cast<int>(rv);
}

void PKCS11_CTX_free(PKCS11_CTX* ctx) {
    if (ctx == nullptr) return;
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    // Only memory is released here; a loaded module is neither finalised nor unloaded by this
    // call. init_args lives in the private part, so it is freed before that part goes.
    if (ctx->_private != nullptr) OPENSSL_free(PRIVCTX(ctx)->init_args);
    OPENSSL_free(ctx->_private);
    OPENSSL_free(ctx);
}

}  // extern "C"
