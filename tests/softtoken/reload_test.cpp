// The module survives C_Finalize, dlclose, dlopen and C_Initialize in one
// process, with real unloading in between: this program holds no other
// reference to it (no test fixture).
#include <klpkcs11.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <vector>

namespace {

// Creates a fresh temporary directory and exports its path as KLSOFT_STATE before the module is
// loaded; the destructor unsets the variable and deletes the directory with its contents.
struct StateFolder {
    std::string path;
    StateFolder() {
        std::string base = std::filesystem::temp_directory_path().string() + "/klsoft-reload-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated buffer,
        // which std::string's c_str does not provide.
        std::vector<char> t(base.begin(), base.end());
        t.push_back('\0');
        path = mkdtemp(t.data());
        setenv("KLSOFT_STATE", path.c_str(), 1);
    }
    ~StateFolder() {
        unsetenv("KLSOFT_STATE");
        std::filesystem::remove_all(path);
    }
};

TEST(ReloadTest, SurvivesUnloadingAndLoadingAgain) {
    StateFolder folder;
    std::set<CK_SESSION_HANDLE> handles;
    // Three full load, use and unload rounds in one process.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        void* m = dlopen(KLSOFT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m, nullptr) << dlerror();
        CK_FUNCTION_LIST_PTR f = nullptr;
        ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(m, "C_GetFunctionList"))(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        // Handles from every round are collected, so any value seen in an earlier round fails the
        // check.
        EXPECT_TRUE(handles.insert(s).second) << "session handle reused after reloading";
        CK_UTF8CHAR pin[] = "12345678";
        ASSERT_EQ(f->C_Login(s, CKU_USER, pin, 8), CKR_OK);
        // Cryptography works again after every load.
        CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0}, sign{CKM_GOSTR3410, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pub = 0, key = 0;
        // No public template is given; the private one only enables signing.
        ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, nullptr, 0, priv, 1, &pub, &key), CKR_OK);
        unsigned char hash[32] = {1}, sig[64];
        CK_ULONG len = sizeof sig;
        ASSERT_EQ(f->C_SignInit(s, &sign, key), CKR_OK);
        ASSERT_EQ(f->C_Sign(s, hash, sizeof hash, sig, &len), CKR_OK);
        CK_MECHANISM digest{CKM_KL_GOSTR3411_12_256, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(s, &digest), CKR_OK);
        len = 32;
        // The 64-byte sig buffer is reused for the 32-byte digest.
        ASSERT_EQ(f->C_Digest(s, hash, sizeof hash, sig, &len), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(dlclose(m), 0);
        // RTLD_NOLOAD returns null only when the library is no longer mapped, which shows that
        // dlclose really unloaded it.
        EXPECT_EQ(dlopen(KLSOFT_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "module still loaded";
    }
}

}  // namespace
