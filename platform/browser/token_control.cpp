/*
 * Loads the software token's module lazily, from the folder set by setTokenModuleFolder, on the
 * first runTokenControl call. The module and its two entry points are kept in file-level state
 * until unloadTokenModule clears them. Each command's text is copied with strdup, so the caller
 * frees it with std::free.
 */
#include "token_control.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "klsoft_control.h"

namespace Browser {

const char* const tokenModuleName = "libklpkcs11lum.dylib";

namespace {

std::string g_folder;
void* g_module = nullptr;
klsoft_control_fn g_control = nullptr;
klsoft_control_free_fn g_free = nullptr;

char* copyText(const std::string& text) noexcept {
    return strdup(text.c_str());
}

}  // namespace

void setTokenModuleFolder(const std::string& folder) {
    g_folder = folder;
}

int runTokenControl(int argc, const char* const* argv, char** output) noexcept {
    *output = nullptr;
    try {
        // The globals are filled only after both symbols resolve, so a failed load leaves them
        // null and the next command tries again.
        if (!g_module) {
            std::string path = g_folder + "/" + tokenModuleName;
            void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module) {
                *output = copyText("no software token beside the plug-in: " + std::string(dlerror()));
                return -1;
            }
            auto control = reinterpret_cast<klsoft_control_fn>(dlsym(module, KLSOFT_CONTROL_SYMBOL));
            auto release =
                reinterpret_cast<klsoft_control_free_fn>(dlsym(module, KLSOFT_CONTROL_FREE_SYMBOL));
            if (!control || !release) {
                dlclose(module);
                *output = copyText("the token module beside the plug-in has no control commands");
                return -1;
            }
            g_module = module;
            g_control = control;
            g_free = release;
        }
        char* text = nullptr;
        int status = g_control(argc, argv, &text);
        *output = copyText(text ? text : "");
        // The module's own buffer is returned through the module's free function once copied; only
        // the strdup copy reaches the caller.
        g_free(text);
        return status;
    } catch (...) {
        return -1;
    }
}

void unloadTokenModule() noexcept {
    if (g_module) dlclose(g_module);
    g_module = nullptr;
    g_control = nullptr;
    g_free = nullptr;
}

}  // namespace Browser
