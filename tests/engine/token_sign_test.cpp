// kl_ge_sign: token keys sign through the token's function lists, other keys in software.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "fake_token.h"
#include "gost_methods.h"

namespace {

using namespace kltest;

// Builds a sign context for the key without naming an engine and runs sign init on it. If init
// fails, the context is dropped and null is returned, so the caller's later calls get a null ctx.
// If EVP_PKEY_CTX_new itself fails, its null is returned unchanged.
Openssl::Ptr<EVP_PKEY_CTX> signContext(EVP_PKEY* key) {
    Openssl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (ctx && EVP_PKEY_sign_init(ctx.get()) <= 0) return nullptr;
    return ctx;
}

class TokenSign : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine handle is held in engine_ until the fixture is destroyed, so it outlives
        // every key and context a test creates.
        engine_ = klgostEngine();
        // Drops errors queued while the engine loaded, so each test's error checks see only what
        // its own calls queued.
        ERR_clear_error();
    }
    // Signs a 32-byte hash with a fresh GOST R 34.10-2012 (256) key on the
    // fake token into a buffer of `room` bytes; kl_ge_sign's answer, the
    // error queue cleared before it.
    int signOnToken(Openssl::Ptr<EVP_PKEY>& key, size_t room) {
        // Overwrites the caller's key and leaves it with the caller, so the key data and its
        // session can be inspected after the call, as the failure test does.
        key = softwareKey(NID_id_GostR3410_2012_256);
        fake_.attach(key.get());
        Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
        // The hash is 32 bytes of value 1, and the buffer has exactly room bytes; len starts at
        // room so kl_ge_sign sees the buffer's size.
        Bytes hash(32, 1), sig(room);
        size_t len = sig.size();
        // Cleared after key and context setup, so any error found afterwards was queued by
        // kl_ge_sign.
        ERR_clear_error();
        return kl_ge_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size());
    }

    Openssl::Ptr<ENGINE> engine_;
    FakeToken fake_;
};

// Expected signature length in bytes per key type: 64 for 2001 and 2012-256, 128 for 2012-512.
struct SizeCase {
    int nid;
    size_t size;
};

TEST_F(TokenSign, SizeQueriesTouchNothing) {
    for (const SizeCase& c : {SizeCase{NID_id_GostR3410_2001, 64}, SizeCase{NID_id_GostR3410_2012_256, 64},
                              SizeCase{NID_id_GostR3410_2012_512, 128}}) {
        Openssl::Ptr<EVP_PKEY> key = softwareKey(c.nid);
        fake_.attach(key.get());
        Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
        size_t len = 0;
        // A null signature buffer makes this a size query: it returns 1 and stores the key's
        // signature length in len.
        EXPECT_EQ(kl_ge_sign(ctx.get(), nullptr, &len, nullptr, 0), 1);
        EXPECT_EQ(len, c.size);
        // With len also null, even a size query fails with 0.
        EXPECT_EQ(kl_ge_sign(ctx.get(), nullptr, nullptr, nullptr, 0), 0);
    }
    // Although every key was attached to the fake, no size query reached a token function.
    EXPECT_TRUE(fake_.calls.empty());
}

// tokenType and confirm are what the fake reports; calls is the exact expected function sequence
// and mechanism the one expected at sign init.
struct PathCase {
    const char* name;
    int nid;
    CK_ULONG tokenType;
    CK_BYTE confirm;
    std::vector<std::string> calls;
    CK_MECHANISM_TYPE mechanism;
};

TEST_F(TokenSign, ChoosesMechanismAndSigningPath) {
    // Sequence for types 1 and 2, and for type 4 when confirmation is required.
    const std::vector<std::string> standard = {"C_GetSessionInfo", "EX_TokenInfo", "C_SignInit", "C_Sign"};
    const PathCase cases[] = {
        {"2001 on a common token", NID_id_GostR3410_2001, 1, 0, standard, CKM_GOSTR3410},
        {"2012-256 on a common token", NID_id_GostR3410_2012_256, 2, 0, standard, CKM_GOSTR3410},
        {"2012-512 on a common token", NID_id_GostR3410_2012_512, 1, 1, standard, CKM_KL_GOSTR3410_512},
        {"type 4, no confirmation",
         NID_id_GostR3410_2012_256,
         4,
         0,
         {"C_GetSessionInfo", "EX_TokenInfo", "C_GetAttributeValue", "EX_SignInit", "EX_Sign"},
         CKM_GOSTR3410},
        {"type 4, 512 bits, no confirmation",
         NID_id_GostR3410_2012_512,
         4,
         0,
         {"C_GetSessionInfo", "EX_TokenInfo", "C_GetAttributeValue", "EX_SignInit", "EX_Sign"},
         CKM_KL_GOSTR3410_512},
        {"type 4, confirmation",
         NID_id_GostR3410_2001,
         4,
         1,
         {"C_GetSessionInfo", "EX_TokenInfo", "C_GetAttributeValue", "C_SignInit", "C_Sign"},
         CKM_GOSTR3410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        fake_.tokenType = c.tokenType;
        fake_.confirm = c.confirm;
        // Signature length per key: 128 bytes for 2012-512, else 64; the hash is half of it, 64 or
        // 32 bytes.
        const size_t size = c.nid == NID_id_GostR3410_2012_512 ? 128 : 64;
        // The fake answers with a signature of exactly the key's length, filled with 0x5A, so any
        // other bytes landing in sig are caught.
        fake_.signature.assign(size, 0x5A);
        Openssl::Ptr<EVP_PKEY> key = softwareKey(c.nid);
        // Object handle 0x1234 is checked later at sign init and at the attribute read.
        fake_.attach(key.get(), 0x1234);
        Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
        // sig has 16 spare bytes, so len must come back reduced: 80 to 64, or 144 to 128.
        Bytes hash(size / 2, 0x11), sig(size + 16, 0);
        size_t len = sig.size();
        // Signs through OpenSSL's public call rather than kl_ge_sign, yet the token calls are
        // still recorded below.
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 1);
        EXPECT_EQ(len, size);
        EXPECT_EQ(Bytes(sig.begin(), sig.begin() + size), fake_.signature);
        ASSERT_EQ(fake_.functions(), c.calls);
        // In every expected list the init call (C_SignInit or EX_SignInit) is second to last, just
        // before the sign call.
        const FakeCall& init = fake_.calls[c.calls.size() - 2];
        EXPECT_EQ(init.mechanism, c.mechanism);
        EXPECT_TRUE(init.parameter.empty());
        EXPECT_EQ(init.object, 0x1234u);
        // Only type 4 reads an attribute: call 2 asks for CKA_KL_NEED_CONFIRM of the key object.
        // With confirm 1, signing goes through C_SignInit/C_Sign; with 0, it goes through
        // EX_SignInit/EX_Sign.
        if (c.tokenType == 4) {
            EXPECT_EQ(fake_.calls[2].tmpl.at(0).first, CKA_KL_NEED_CONFIRM);
            EXPECT_EQ(fake_.calls[2].object, 0x1234u);
        }
        key.reset();
    }
}

struct FailureCase {
    const char* function;
    CK_RV rv;
};

TEST_F(TokenSign, TokenFailuresReportSignWithTheConvertedReason) {
    // Type 4 without confirmation takes the longest path, five functions, so each one can be made
    // to fail in turn.
    fake_.tokenType = 4;
    fake_.confirm = 0;
    for (const FailureCase& c : {FailureCase{"C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID},
                                 FailureCase{"EX_TokenInfo", CKR_DEVICE_ERROR},
                                 FailureCase{"C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID},
                                 FailureCase{"EX_SignInit", CKR_KEY_HANDLE_INVALID},
                                 FailureCase{"EX_Sign", CKR_FUNCTION_REJECTED}}) {
        SCOPED_TRACE(c.function);
        // Only the named function fails, returning the given CK_RV.
        fake_.failures = {{c.function, c.rv}};
        fake_.calls.clear();
        Openssl::Ptr<EVP_PKEY> key;
        EXPECT_EQ(signOnToken(key, 64), 0);
        // The failing function is the last one recorded, so no token call follows a failure.
        EXPECT_EQ(fake_.functions().back(), c.function);
        const char* func = nullptr;
        unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
        // Whichever step failed, the error is in the engine's library, its reason is the CK_RV
        // mapped by kl_ge_convert_p11_err, and its function is "sign".
        EXPECT_EQ(ERR_GET_LIB(e), get_KLGE_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), kl_ge_convert_p11_err(c.rv));
        EXPECT_STREQ(func, "sign");
        // The wrapper's lock was released: the next signature can take it.
        EXPECT_EQ(
            kl_ge_p11_session_lock(static_cast<kl_ge_key_data*>(
                                       EC_KEY_get_ex_data(static_cast<EC_KEY*>(EVP_PKEY_get0(key.get())), 0))
                                       ->session),
            1);
        // Releases the lock the check just took, so the next case and teardown find the session
        // unlocked.
        kl_ge_p11_session_unlock(static_cast<kl_ge_key_data*>(
                                     EC_KEY_get_ex_data(static_cast<EC_KEY*>(EVP_PKEY_get0(key.get())), 0))
                                     ->session);
    }
}

// A token signature of another length than the key's is no signature of it:
// a device error, whatever room the caller gave.
TEST_F(TokenSign, ASignatureOfAnotherLengthThanTheKeysIsADeviceError) {
    // 60 and 65 sit around the 64 bytes a 2012-256 key signs to. 128 fits the 128-byte room and
    // still fails, because the length must match the key, not the buffer.
    for (size_t answered : {size_t{60}, size_t{65}, size_t{128}}) {
        SCOPED_TRACE(answered);
        fake_.signature = Bytes(answered, 0x5A);
        Openssl::Ptr<EVP_PKEY> key;
        EXPECT_EQ(signOnToken(key, 128), 0);
        EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), kl_ge_convert_p11_err(CKR_DEVICE_ERROR));
    }
}

// A module without the extended entries gets an error, not a call through a null pointer.
TEST_F(TokenSign, MissingExtendedEntriesFailCleanly) {
    // With the token-info entry removed, signing stops after C_GetSessionInfo with reason
    // CKR_FUNCTION_NOT_SUPPORTED.
    fake_.ext[KL_EXT_ENTRY_TOKEN_INFO] = nullptr;
    Openssl::Ptr<EVP_PKEY> key = softwareKey(NID_id_GostR3410_2001);
    fake_.attach(key.get());
    Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
    Bytes hash(32, 1), sig(64);
    size_t len = sig.size();
    EXPECT_EQ(kl_ge_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), kl_ge_convert_p11_err(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(fake_.functions(), std::vector<std::string>{"C_GetSessionInfo"});
}

// A buffer smaller than the signature is refused before anything is written.
TEST_F(TokenSign, RefusesABufferSmallerThanTheSignature) {
    // Checked for both a token key and a plain software key: a 2012-512 signature needs 128 bytes,
    // and len 127 is one short.
    for (bool onToken : {true, false}) {
        SCOPED_TRACE(onToken ? "token key" : "software key");
        Openssl::Ptr<EVP_PKEY> key = softwareKey(NID_id_GostR3410_2012_512);
        if (onToken) fake_.attach(key.get());
        Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
        Bytes hash(64, 2), sig(128, 0xEE);
        size_t len = 127;
        ERR_clear_error();
        EXPECT_EQ(kl_ge_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 0);
        // ERR_peek_error leaves the error queued; the reason is checked the same way for both
        // kinds of key.
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), kl_ge_convert_p11_err(CKR_BUFFER_TOO_SMALL));
        // The 0xEE fill is intact, so nothing was written into the short buffer.
        EXPECT_EQ(sig, Bytes(128, 0xEE));
    }
    // The token-key case made no token call either.
    EXPECT_TRUE(fake_.calls.empty());
}

// Keys without a key data record keep gost-engine's signing: gost-engine verifies them.
TEST_F(TokenSign, SoftwareKeysSignWithGostEngine) {
    // No attach here, so the keys have no key data record.
    for (int nid : {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
        SCOPED_TRACE(nid);
        Openssl::Ptr<EVP_PKEY> key = softwareKey(nid);
        Openssl::Ptr<EVP_PKEY_CTX> ctx = signContext(key.get());
        const size_t size = nid == NID_id_GostR3410_2012_512 ? 128 : 64;
        Bytes hash(size / 2, 0x42), sig(size);
        size_t len = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 1);
        EXPECT_EQ(len, size);
        // Verification is done with the gost() engine directly, independent of the signing path.
        Openssl::Ptr<EVP_PKEY_CTX> verify(EVP_PKEY_CTX_new(key.get(), gost()));
        ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), len, hash.data(), hash.size()), 1);
        // Flipping one hash bit must make verification fail, which shows the check above is not
        // trivially true.
        hash[0] ^= 1;
        EXPECT_NE(EVP_PKEY_verify(verify.get(), sig.data(), len, hash.data(), hash.size()), 1);
    }
    EXPECT_TRUE(fake_.calls.empty());
}

}  // namespace
