// Shared helpers of the software token tests: the module loaded through its
// function lists, a fixture that initialises it, and small call wrappers.
#pragma once

#include <softtoken_fixture.h>

#include <string>
#include <vector>

namespace sttest {

using softtoken::testing::Bytes;

// The module as a PKCS#11 application sees it.
struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    KL_EXT_FUNCTION_LIST_PTR ext = nullptr;
    Module() { load(); }
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // dlclose and dlopen again.
    void reload();
    void load();
    template <class T>
    T entry(int n) const {
        return reinterpret_cast<T>(KL_EXT_ENTRY(ext, n));
    }
};

// A software token fixture with the module loaded and initialised.
class TokenTest : public softtoken::testing::SoftTokenTest {
protected:
    Module mod;
    CK_FUNCTION_LIST_PTR f = nullptr;
    void SetUp() override;
    void TearDown() override;

    CK_SESSION_HANDLE open(CK_SLOT_ID slot = 0, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_RV login(CK_SESSION_HANDLE s, const std::string& pin, CK_USER_TYPE user = CKU_USER);
    // Handles matching a template, in the module's order.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl);
    // One attribute's bytes; rv of C_GetAttributeValue in *rv when given.
    Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr);
    // Generates a token key pair; returns {public, private}.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> gostPair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                                                           CK_KEY_TYPE type, const Bytes& params,
                                                           const Bytes& hashParams = {},
                                                           std::vector<CK_ATTRIBUTE> privExtra = {});
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> rsaPair(CK_SESSION_HANDLE s, CK_ULONG bits,
                                                          CK_RV* rv = nullptr);
    CK_RV sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data,
               Bytes* sig);
    // RSA PKCS#1 encryption of the secret to the token's public key, with openssl's own code.
    Bytes encryptTo(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE publicKey, const Bytes& secret);
    // C_DeriveKey into an extractable GOST 28147 session key (with CKA_GOST28147_PARAMS when given).
    CK_RV deriveKey(CK_SESSION_HANDLE s, CK_MECHANISM* mech, CK_OBJECT_HANDLE base, CK_OBJECT_HANDLE* out,
                    const Bytes& cipherParams = {});
    // C_UnwrapKey with the unwrapped-key template of key transport.
    CK_RV unwrapKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE kek, Bytes ukm, Bytes wrapped,
                    CK_OBJECT_HANDLE* out, CK_ULONG ukmLen = 8);
};

// The same with a read-write session s of slot 0 and the user logged in.
class UserTest : public TokenTest {
protected:
    CK_SESSION_HANDLE s = 0;
    void SetUp() override;
};

// Parameter-set and digest OIDs as DER.
extern const Bytes kParamA, kParamB, kParamXA, kParam512A, kHash94, kHash256, kHash512;
extern const CK_BBOOL kTrue, kFalse;

// The three GOST key kinds with their mechanisms and gost-engine's names.
struct KeyKind {
    const char* name;
    CK_MECHANISM_TYPE gen, sign, derive;
    CK_KEY_TYPE type;
    Bytes params, hash;  // hash empty: the token's default
    size_t half;         // bytes of a hash, of a coordinate, of half a signature
    const char* algorithm;
    const char* paramset;
};
const std::vector<KeyKind>& keyKinds();  // 2001 A, 2012-256 B, 2012-512 A

// The VKO parameter as the token library passes it: the standard structure for
// CKM_GOSTR3410_DERIVE, the packed bytes for the vendor's 2012 mechanism.
struct VkoParam {
    Bytes peer, ukm, packed;
    CK_GOSTR3410_DERIVE_PARAMS standard{};
    CK_MECHANISM mechanism{};
    VkoParam(CK_MECHANISM_TYPE mech, CK_ULONG kdf, const Bytes& peer, const Bytes& ukm);
    VkoParam(const VkoParam&) = delete;
    VkoParam& operator=(const VkoParam&) = delete;
};

using softtoken::testing::readFile;
using softtoken::testing::runCommand;
using softtoken::testing::writeFile;

}  // namespace sttest
