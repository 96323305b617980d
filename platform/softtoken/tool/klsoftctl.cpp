// klsoftctl: runs one control command of the software token, e.g.
//   klsoftctl token 0 label=Test
// The module is the libklpkcs11lum.dylib beside this program, or the one named
// by KLSOFT_MODULE; the state folder is KLSOFT_STATE's (see README.md).
#include <klsoft_control.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

static std::string modulePath() {
    if (const char* env = getenv("KLSOFT_MODULE"); env && *env) return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return KLSOFT_DEFAULT_MODULE;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + KLSOFT_DEFAULT_MODULE;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: klsoftctl <command> [arguments...]   (commands: see README.md)\n");
        return 2;
    }
    std::string path = modulePath();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "klsoftctl: cannot load %s: %s\n", path.c_str(), dlerror());
        return 2;
    }
    auto control = reinterpret_cast<klsoft_control_fn>(dlsym(module, KLSOFT_CONTROL_SYMBOL));
    auto release = reinterpret_cast<klsoft_control_free_fn>(dlsym(module, KLSOFT_CONTROL_FREE_SYMBOL));
    if (!control || !release) {
        fprintf(stderr, "klsoftctl: %s has no control interface\n", path.c_str());
        return 2;
    }
    char* output = nullptr;
    int rc = control(argc - 1, argv + 1, &output);
    if (output) {
        fputs(output, rc == 0 ? stdout : stderr);
        if (rc != 0) fputc('\n', stderr);
        release(output);
    }
    dlclose(module);
    return rc == 0 ? 0 : 1;
}
