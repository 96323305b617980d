// Token mode of the engine's digests over a scripted session: the cached
// result, the shared state of copies and the failure reasons.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>

#include "digest.h"
#include "engine_test_util.h"

namespace {

using namespace kltest;

// Stands in for the token's digest functions. It is global because the plain C callbacks below
// cannot capture a fixture. It records each call and mechanism and the room each final was
// offered, and returns the scripted results; SetUp resets it before each test.
struct ScriptedDigest {
    std::vector<std::string> calls;
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    // 32 is the size of a GOST R 34.11-2012 256-bit digest, so a final for that digest fits by
    // default.
    CK_ULONG reportedLength = 32;
    CK_RV updateResult = CKR_OK;
    CK_RV finalResult = CKR_OK;
    std::vector<CK_ULONG> offered;  // the room each C_DigestFinal was given
} g_script;

CK_RV digestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m) {
    g_script.calls.push_back("C_DigestInit");
    g_script.mechanisms.push_back(m->mechanism);
    return CKR_OK;
}
CK_RV digestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    g_script.calls.push_back("C_DigestUpdate");
    return g_script.updateResult;
}
// Fills the buffer with 0xAB only on success and when the reported length fits the offered room.
// *len is always overwritten, so a refusal can still report a larger length. For example, offered
// 32 with reported 200 leaves the buffer untouched and *len set to 200.
CK_RV digestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR len) {
    g_script.calls.push_back("C_DigestFinal");
    g_script.offered.push_back(*len);
    if (g_script.finalResult == CKR_OK && g_script.reportedLength <= *len)
        std::memset(out, 0xAB, g_script.reportedLength);
    *len = g_script.reportedLength;
    return g_script.finalResult;
}

// Gives the engine a session whose function list holds only the scripted digest calls.
// setHashType(1) puts the engine's digests in token mode, and TearDown undoes this so later tests
// see software digests and no session.
class HardwareDigest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = klgostEngine();
        g_script = ScriptedDigest();
        list_.C_DigestInit = digestInit;
        list_.C_DigestUpdate = digestUpdate;
        list_.C_DigestFinal = digestFinal;
        // Zeroed allocation leaves every other session field empty; only the function list and the
        // session handle 9 are set.
        auto* data = static_cast<kl_ge_session_data*>(OPENSSL_zalloc(sizeof(kl_ge_session_data)));
        data->funcs = &list_;
        data->session = 9;
        setSession(data);
        setHashType(1);
        ERR_clear_error();
    }
    void TearDown() override {
        setHashType(0);
        setSession(nullptr);
    }
    Openssl::Ptr<ENGINE> engine_;
    // Value-initialised so every function the test does not assign stays null.
    CK_FUNCTION_LIST list_{};
};

struct MechCase {
    const EVP_MD* (*md)();
    CK_MECHANISM_TYPE mechanism;
};

// Each engine digest must open its token operation with exactly one mechanism of its own. The
// reported length is set to the digest's size so the final fits.
TEST_F(HardwareDigest, MechanismsPerDigest) {
    for (const MechCase& c : {MechCase{kl_ge_digest_gost, CKM_GOSTR3411},
                              MechCase{kl_ge_digest_gost2012_256, CKM_KL_GOSTR3411_12_256},
                              MechCase{kl_ge_digest_gost2012_512, CKM_KL_GOSTR3411_12_512}}) {
        g_script.reportedLength = EVP_MD_size(c.md());
        g_script.mechanisms.clear();
        EXPECT_EQ(digest(c.md(), nullptr, bytesOf("x")), Bytes(EVP_MD_size(c.md()), 0xAB));
        EXPECT_EQ(g_script.mechanisms, std::vector<CK_MECHANISM_TYPE>{c.mechanism});
    }
}

// The first final fixes the digest; later finals and updates do not change it.
TEST_F(HardwareDigest, FinalIsCachedAndSharedWithCopies) {
    const EVP_MD* md = kl_ge_digest_gost2012_256();
    // The raw callbacks are used instead of EVP_DigestFinal_ex so the same context can be
    // finalised twice.
    auto final = EVP_MD_meth_get_final(md);
    auto update = EVP_MD_meth_get_update(md);
    Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
    ASSERT_TRUE(EVP_DigestInit_ex(ctx.get(), md, nullptr));
    ASSERT_TRUE(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
    Bytes first(32), second(32), third(32);
    ASSERT_EQ(final(ctx.get(), first.data()), 1);
    ASSERT_EQ(final(ctx.get(), second.data()), 1);
    g_script.updateResult = CKR_OPERATION_NOT_INITIALIZED;
    // The copy shares the first context's state. A failing update on it sets the converted token
    // reason, yet its later final still returns the cached bytes.
    EXPECT_EQ(update(copy.get(), "more", 4), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), kl_ge_convert_p11_err(CKR_OPERATION_NOT_INITIALIZED));
    ASSERT_TRUE(EVP_DigestFinal_ex(copy.get(), third.data(), nullptr));
    EXPECT_EQ(first, Bytes(32, 0xAB));
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    // Only one C_DigestFinal appears: the second final and the copy's final are answered from the
    // cache. No second C_DigestInit appears either, because the copy does not reopen the
    // operation.
    EXPECT_EQ(g_script.calls, (std::vector<std::string>{"C_DigestInit", "C_DigestFinal", "C_DigestUpdate"}));
}

struct LengthCase {
    const EVP_MD* (*md)();
    CK_ULONG reported;
    bool ok;
};

// The room offered is the digest's own size. 64 fits the 512-bit digest, while 65 for it and 33
// for the 256-bit digest exceed it and fail with KLGE_R_DIGEST_TOO_LONG.
TEST_F(HardwareDigest, DigestLongerThanTheRoomOfferedFails) {
    for (const LengthCase& c :
         {LengthCase{kl_ge_digest_gost2012_512, 64, true}, LengthCase{kl_ge_digest_gost2012_512, 65, false},
          LengthCase{kl_ge_digest_gost2012_256, 33, false}}) {
        g_script.reportedLength = c.reported;
        ERR_clear_error();
        EXPECT_EQ(!digest(c.md(), nullptr, bytesOf("abc")).empty(), c.ok) << c.reported;
        if (!c.ok) {
            EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), KLGE_R_DIGEST_TOO_LONG);
        }
    }
}

// A refused final that reports a larger length (a token error, or success with
// an answer too long for the cache) does not widen the room a later final
// (through a copy sharing the state) offers the token.
TEST_F(HardwareDigest, RefusedFinalKeepsTheOfferedRoom) {
    // Covers both ways a final is refused: a token error, and success with 200 bytes, more than
    // the cache holds.
    for (const CK_RV refusal : {CKR_BUFFER_TOO_SMALL, CKR_OK}) {
        SCOPED_TRACE(refusal);
        g_script = ScriptedDigest();
        const EVP_MD* md = kl_ge_digest_gost2012_256();
        Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        Openssl::Ptr<EVP_MD_CTX> copy(EVP_MD_CTX_new());
        ASSERT_TRUE(EVP_DigestInit_ex(ctx.get(), md, nullptr));
        ASSERT_TRUE(EVP_DigestUpdate(ctx.get(), "abc", 3));
        ASSERT_TRUE(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
        g_script.finalResult = refusal;
        g_script.reportedLength = 200;
        unsigned char out[EVP_MAX_MD_SIZE];
        EXPECT_FALSE(EVP_DigestFinal_ex(ctx.get(), out, nullptr));
        g_script.finalResult = CKR_OK;
        g_script.reportedLength = 32;
        EXPECT_TRUE(EVP_DigestFinal_ex(copy.get(), out, nullptr));
        // Both finals were offered 32 bytes; the 200 reported by the refused one did not carry
        // over into the shared state.
        EXPECT_EQ(g_script.offered, (std::vector<CK_ULONG>{32, 32}));
        ERR_clear_error();
    }
}

// Copy and clean-up of a context that holds no state report their reasons.
TEST_F(HardwareDigest, CallbacksWithoutStateReportTheirReasons) {
    const EVP_MD* md = kl_ge_digest_gost();
    Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_TRUE(EVP_DigestInit_ex(ctx.get(), md, nullptr));
    // The state pointer lives in the context's data area. Nulling it imitates a context with no
    // state, and restoring it before the context is freed lets the normal clean-up release it.
    void** area = static_cast<void**>(EVP_MD_CTX_md_data(ctx.get()));
    void* state = *area;
    *area = nullptr;
    struct Case {
        const char* name;
        int result;
        int reason;
    };
    // Array elements are initialised in order, so the four errors are queued in the same order as
    // the cases.
    const Case cases[] = {
        {"update", EVP_MD_meth_get_update(md)(ctx.get(), "a", 1), KLGE_R_NO_DIGEST_CTX},
        {"final", EVP_MD_meth_get_final(md)(ctx.get(), nullptr), KLGE_R_NO_DIGEST_CTX},
        {"copy", EVP_MD_meth_get_copy(md)(ctx.get(), ctx.get()), KLGE_R_NO_DIGEST_CTX},
        {"cleanup", EVP_MD_meth_get_cleanup(md)(ctx.get()), KLGE_R_NO_DIGEST_CTX},
    };
    *area = state;
    std::vector<int> reasons;
    while (unsigned long e = ERR_get_error()) reasons.push_back(ERR_GET_REASON(e));
    ASSERT_EQ(reasons.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_LE(cases[i].result, 0);
        EXPECT_EQ(reasons[i], cases[i].reason);
    }
}

// A context without a data area: update and final find no state, copy and
// clean-up no area; the token is not called.
TEST_F(HardwareDigest, CallbacksWithoutDataAreaReportTheirReasons) {
    // A context never initialised has no data area at all. Here update and final return 0, while
    // copy and clean-up return -1 with a different reason.
    const EVP_MD* md = kl_ge_digest_gost2012_512();
    Openssl::Ptr<EVP_MD_CTX> bare(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_md_data(bare.get()), nullptr);
    unsigned char out[64] = {};
    struct Case {
        const char* name;
        int result;
        int expected;
        int reason;
    };
    const Case cases[] = {
        {"update", EVP_MD_meth_get_update(md)(bare.get(), "a", 1), 0, KLGE_R_NO_DIGEST_CTX},
        {"final", EVP_MD_meth_get_final(md)(bare.get(), out), 0, KLGE_R_NO_DIGEST_CTX},
        {"copy", EVP_MD_meth_get_copy(md)(bare.get(), bare.get()), -1, KLGE_R_NO_DIGEST_DATA},
        {"cleanup", EVP_MD_meth_get_cleanup(md)(bare.get()), -1, KLGE_R_NO_DIGEST_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
        unsigned long e = ERR_get_error();
        EXPECT_EQ(ERR_GET_LIB(e), get_KLGE_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), c.reason);
    }
    // Every failure is found before the token is reached.
    EXPECT_TRUE(g_script.calls.empty());
}

}  // namespace
