/*
 * Shared helpers for the softtoken tests: DER-encoded parameter identifiers, a table of GOST key
 * kinds, packing of VKO derive parameters, loading of the module with dlopen, and the TokenTest
 * and UserTest fixtures. Module::load fills the standard and extended function lists.
 * TokenTest::SetUp copies mod.f into f and calls C_Initialize, and TearDown calls C_Finalize;
 * UserTest additionally opens a session and logs the user in. The helpers wrap PKCS#11 call
 * sequences and report failures through gtest EXPECT macros, so a test keeps running; where a
 * helper takes an rv pointer, the code is stored there and no expectation is made.
 */
#include "token_test_util.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sttest {

// DER-encoded object identifiers (tag 0x06, a length, then the content) used as
// CKA_GOSTR3410_PARAMS and CKA_GOSTR3411_PARAMS values.
const Bytes kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kParamB = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
const Bytes kParamXA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
const Bytes kParam512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kHash256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kHash512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
// Addressable booleans for templates; pValue is non-const, so callers cast the const away.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Built once, on the first call, as a function-local static, in the order 2001, 2012-256,
// 2012-512.
const std::vector<KeyKind>& keyKinds() {
    static const std::vector<KeyKind> kinds = {
        {"2001",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         CKM_GOSTR3410,
         CKM_GOSTR3410_DERIVE,
         CKK_GOSTR3410,
         kParamA,
         {},
         32,
         "gost2001",
         "A"},
        {"2012-256", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_KL_GOSTR3410_12_DERIVE, CKK_GOSTR3410,
         kParamB, kHash256, 32, "gost2012_256", "B"},
        {"2012-512",
         CKM_KL_GOSTR3410_512_KEY_PAIR_GEN,
         CKM_KL_GOSTR3410_512,
         CKM_KL_GOSTR3410_12_DERIVE,
         CKK_KL_GOSTR3410_512,
         kParam512A,
         {},
         64,
         "gost2012_512",
         "A"},
    };
    return kinds;
}

// Holds two encodings of the same parameters: a standard struct pointing into peer and ukm, and a
// packed little-endian byte string. mechanism uses the struct for CKM_GOSTR3410_DERIVE and the
// packed bytes otherwise; both point into this object's own members.
VkoParam::VkoParam(CK_MECHANISM_TYPE mech, CK_ULONG kdf, const Bytes& peerValue, const Bytes& ukmValue)
    : peer(peerValue)
    , ukm(ukmValue) {
    // Appends v as four little-endian bytes, so 0x01020304 becomes 04 03 02 01.
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) packed.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(kdf));
    put(peer.size());
    // Packed layout: kdf(4) | peer length(4) | peer | ukm length(4) | ukm, so a 64-byte peer and
    // an 8-byte ukm give 4+4+64+4+8 = 84 bytes.
    packed.insert(packed.end(), peer.begin(), peer.end());
    put(ukm.size());
    packed.insert(packed.end(), ukm.begin(), ukm.end());
    standard = {kdf, peer.data(), peer.size(), ukm.data(), ukm.size()};
    mechanism = mech == CKM_GOSTR3410_DERIVE ? CK_MECHANISM{mech, &standard, sizeof standard}
                                             : CK_MECHANISM{mech, packed.data(), packed.size()};
}

// Throws std::runtime_error if the library or either function list cannot be obtained; the test
// then fails before any PKCS#11 call.
void Module::load() {
    handle = dlopen(softtoken::testing::SoftToken::modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    auto getExt =
        reinterpret_cast<KL_C_EX_GetFunctionListExtended>(dlsym(handle, "C_EX_GetFunctionListExtended"));
    if (!getList || !getExt || getList(&f) != CKR_OK || getExt(&ext) != CKR_OK)
        throw std::runtime_error("module entry points missing");
}

Module::~Module() {
    dlclose(handle);
}

// The function lists are fetched again, so a fixture's f must be taken again from mod.f after a
// reload.
void Module::reload() {
    dlclose(handle);
    load();
}

void TokenTest::SetUp() {
    f = mod.f;
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK lets the module use native OS locking.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
}

void TokenTest::TearDown() {
    // The C_Finalize result is ignored, so teardown proceeds after a failed test too.
    if (f) f->C_Finalize(nullptr);
}

void UserTest::SetUp() {
    TokenTest::SetUp();
    s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
}

// A failed open is recorded as a test failure and returns handle 0.
CK_SESSION_HANDLE TokenTest::open(CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
}

CK_RV TokenTest::login(CK_SESSION_HANDLE s, const std::string& pin, CK_USER_TYPE user) {
    // The PIN length is the string size, so no terminating zero is passed.
    return f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
}

// Fetches one handle per C_FindObjects call until none is left or the call fails, and keeps the
// module's order; an empty template matches every visible object.
std::vector<CK_OBJECT_HANDLE> TokenTest::find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(f->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return out;
}

// Two-call read: a length query with a null pValue, then a read into a buffer of exactly that
// size. On any error the returned value is empty.
Bytes TokenTest::attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = f->C_GetAttributeValue(s, o, &a, 1);
    Bytes value;
    if (r == CKR_OK) {
        value.resize(a.ulValueLen);
        a.pValue = value.data();
        r = f->C_GetAttributeValue(s, o, &a, 1);
    }
    if (rv)
        *rv = r;
    else
        EXPECT_EQ(r, CKR_OK) << "attribute " << type;
    return value;
}

// Both templates make token objects with the same key type and parameters; the private key is also
// private, signing and deriving. hashParams is added only when non-empty, and privExtra goes last.
// Returns {public, private}.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> TokenTest::gostPair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                                                                  CK_KEY_TYPE type, const Bytes& params,
                                                                  const Bytes& hashParams,
                                                                  std::vector<CK_ATTRIBUTE> privExtra) {
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> pub = {
        {CKA_CLASS, &pubClass, sizeof pubClass},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
    };
    std::vector<CK_ATTRIBUTE> priv = {
        {CKA_CLASS, &privClass, sizeof privClass},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
        {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kTrue), 1},
        {CKA_SIGN, const_cast<CK_BBOOL*>(&kTrue), 1},
        {CKA_DERIVE, const_cast<CK_BBOOL*>(&kTrue), 1},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
    };
    if (!hashParams.empty()) {
        pub.push_back(
            {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hashParams.data()), hashParams.size()});
        priv.push_back(
            {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hashParams.data()), hashParams.size()});
    }
    priv.insert(priv.end(), privExtra.begin(), privExtra.end());
    CK_MECHANISM m{mech, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    EXPECT_EQ(f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hv),
              CKR_OK);
    return {hp, hv};
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> TokenTest::rsaPair(CK_SESSION_HANDLE s, CK_ULONG bits,
                                                                 CK_RV* rv) {
    // No CKA_PUBLIC_EXPONENT is given, so the module picks it; the tests read 65537.
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                     {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits}};
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                      {CKA_DECRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                                      {CKA_SIGN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    CK_RV r = f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hv);
    if (rv)
        *rv = r;
    else
        EXPECT_EQ(r, CKR_OK);
    return {hp, hv};
}

// Builds an OpenSSL RSA key from the token's public modulus and exponent and encrypts with PKCS#1
// v1.5 padding; the ciphertext is as long as the modulus.
Bytes TokenTest::encryptTo(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE publicKey, const Bytes& secret) {
    Bytes n = attr(s, publicKey, CKA_MODULUS), e = attr(s, publicKey, CKA_PUBLIC_EXPONENT);
    RSA* rsa = RSA_new();
    // RSA_set0_key takes ownership of both BIGNUMs, so RSA_free below releases them.
    RSA_set0_key(rsa, BN_bin2bn(n.data(), n.size(), nullptr), BN_bin2bn(e.data(), e.size(), nullptr),
                 nullptr);
    Bytes cipher(n.size());
    EXPECT_EQ(RSA_public_encrypt(secret.size(), secret.data(), cipher.data(), rsa, RSA_PKCS1_PADDING),
              static_cast<int>(n.size()));
    RSA_free(rsa);
    return cipher;
}

// Returns the first code that is not CKR_OK; the last resize trims sig to the length the module
// reports.
CK_RV TokenTest::sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data,
                      Bytes* sig) {
    CK_MECHANISM m{mech, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    rv = f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    sig->resize(len);
    rv = f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig->data(), &len);
    sig->resize(len);
    return rv;
}

// Asks for an extractable session GOST 28147 secret key; cipher parameters are added only when
// given.
CK_RV TokenTest::deriveKey(CK_SESSION_HANDLE s, CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                           CK_OBJECT_HANDLE* out, const Bytes& cipherParams) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                                   {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}};
    if (!cipherParams.empty())
        t.push_back(
            {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(cipherParams.data()), cipherParams.size()});
    return f->C_DeriveKey(s, mech, base, t.data(), t.size(), out);
}

CK_RV TokenTest::unwrapKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE kek, Bytes ukm, Bytes wrapped,
                           CK_OBJECT_HANDLE* out, CK_ULONG ukmLen) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                        {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kFalse), 1},
                        {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}};
    // ukmLen is passed as given, independently of ukm.size().
    CK_MECHANISM m{CKM_GOST28147_KEY_WRAP, ukm.data(), ukmLen};
    return f->C_UnwrapKey(s, &m, kek, wrapped.data(), wrapped.size(), t, 5, out);
}

}  // namespace sttest
