// The klgost engine frame: binding, selectors, control commands, the session
// wrapper and the key free function.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <vector>

#include "engine_test_util.h"
#include "gost_methods.h"

namespace {

using namespace kltest;

// TearDown puts the engine back into software hashing and drops any session data, so a test that
// changes either leaves nothing behind for the next one.
class EngineFrame : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = klgostEngine();
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override {
        setHashType(0);
        setSession(nullptr);
    }
    Openssl::Ptr<ENGINE> engine_;
};

TEST_F(EngineFrame, SecondInitReturnsZeroAndEngineKeepsWorking) {
    // kl_ge_init binds only once; the fixture has already bound, so it returns 0 while the engine
    // keeps its name and serves digests equal to gost-engine's.
    EXPECT_EQ(kl_ge_init(), 0);
    EXPECT_STREQ(ENGINE_get_name(engine_.get()), "Kalvern GOST engine");
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    EXPECT_EQ(hexOf(digest(md, nullptr, bytesOf("abc"))), hexOf(digest(md, gost(), bytesOf("abc"))));
    // A fresh ENGINE object is refused under either id because the binding belongs to the process,
    // not to the object.
    ENGINE* fresh = ENGINE_new();
    EXPECT_EQ(bind_gost(fresh, "klgost"), 0);  // already bound in this process
    EXPECT_EQ(bind_gost(fresh, "gost"), 0);
    ENGINE_free(fresh);
}

// Binding as the token registry does it, by hand, on a process's first engine.
TEST(EngineBinding, BindsAFreshEngineUnderItsOwnIdOnly) {
    // ENGINE_by_id finds the engine only if an earlier test bound it; the temporary Ptr releases
    // that reference before the skip.
    if (Openssl::Ptr<ENGINE> bound{ENGINE_by_id(KL_GE_ENGINE_ID)})
        GTEST_SKIP() << "bound earlier in this process";
    ERR_clear_error();
    // The order checks the id rule: gost is refused, klgost binds, and a further call is refused
    // even with a null id.
    ENGINE* e = ENGINE_new();
    EXPECT_EQ(bind_gost(e, "gost"), 0);
    ASSERT_EQ(bind_gost(e, "klgost"), 1);
    EXPECT_EQ(bind_gost(e, nullptr), 0);  // once per process
    // ENGINE_add puts the engine on OpenSSL's list, which keeps its own reference, so freeing the
    // local structural reference afterwards leaves it registered.
    ASSERT_TRUE(ENGINE_add(e));
    ASSERT_TRUE(ENGINE_set_default(e, ENGINE_METHOD_ALL));
    ENGINE_free(e);
    // After the manual binding, kl_ge_init finds the engine bound and returns 0.
    EXPECT_EQ(kl_ge_init(), 0);
    Openssl::Ptr<ENGINE> found(ENGINE_by_id(KL_GE_ENGINE_ID));
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(ENGINE_get_name(found.get()), "Kalvern GOST engine");
}

// A selector name and the NIDs its list call must return, in exactly that order.
struct SelectorCase {
    const char* name;
    std::vector<int> nids;
};

// Each selector answers two ways: with a null method pointer it fills the NID list and returns its
// count; with a method pointer and a NID it writes the method and returns nonzero, or 0 for a NID
// it does not serve.
TEST_F(EngineFrame, SelectorsListTheirNidsInOrderAndRefuseOthers) {
    const SelectorCase cases[] = {
        {"digests", {809, 815, 982, 983, 976}},
        {"ciphers", {813, 814, 975, 1009, 1012, 1015, 1016, 1014, 1013}},
        {"pkey", {811, 815, 979, 980, 976}},
        {"asn1", {811, 815, 979, 980, 976}},
    };
    ENGINE* e = engine_.get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const int* nids = nullptr;
        int count = 0;
        // Dispatches the method query by selector name; a zero return maps to nullptr, so served
        // and refused NIDs can be compared the same way.
        auto lookup = [&](int nid) -> const void* {
            if (name == "digests") {
                const EVP_MD* m = nullptr;
                return ENGINE_get_digests(e)(e, &m, nullptr, nid) ? static_cast<const void*>(m) : nullptr;
            }
            if (name == "ciphers") {
                const EVP_CIPHER* m = nullptr;
                return ENGINE_get_ciphers(e)(e, &m, nullptr, nid) ? static_cast<const void*>(m) : nullptr;
            }
            if (name == "pkey") {
                EVP_PKEY_METHOD* m = nullptr;
                return ENGINE_get_pkey_meths(e)(e, &m, nullptr, nid) ? static_cast<const void*>(m) : nullptr;
            }
            EVP_PKEY_ASN1_METHOD* m = nullptr;
            return ENGINE_get_pkey_asn1_meths(e)(e, &m, nullptr, nid) ? static_cast<const void*>(m) : nullptr;
        };
        if (name == "digests") count = ENGINE_get_digests(e)(e, nullptr, &nids, 0);
        if (name == "ciphers") count = ENGINE_get_ciphers(e)(e, nullptr, &nids, 0);
        if (name == "pkey") count = ENGINE_get_pkey_meths(e)(e, nullptr, &nids, 0);
        if (name == "asn1") count = ENGINE_get_pkey_asn1_meths(e)(e, nullptr, &nids, 0);
        // The whole list is compared, so an added, missing or reordered NID fails here.
        ASSERT_EQ(std::vector<int>(nids, nids + count), c.nids);
        for (int nid : c.nids) EXPECT_NE(lookup(nid), nullptr) << nid;
        // SHA-256 is a NID the engine must refuse in every selector.
        EXPECT_EQ(lookup(NID_sha256), nullptr);
    }
}

TEST_F(EngineFrame, GostMethodsAreTheEnginesCopies) {
    // For each GOST key type the engine hands out its own method object, not gost-engine's, with
    // the sign slot set to kl_ge_sign and the decrypt slot set to kl_ge_vko.
    for (int nid : {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
        SCOPED_TRACE(nid);
        EVP_PKEY_METHOD* ours = nullptr;
        ASSERT_TRUE(ENGINE_get_pkey_meths(engine_.get())(engine_.get(), &ours, nullptr, nid));
        EVP_PKEY_METHOD* theirs = nullptr;
        ASSERT_TRUE(ENGINE_get_pkey_meths(gost())(gost(), &theirs, nullptr, nid));
        EXPECT_NE(ours, theirs);
        int (*init)(EVP_PKEY_CTX*) = nullptr;
        int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
        EVP_PKEY_meth_get_sign(ours, &init, &sign);
        EXPECT_EQ(sign, kl_ge_sign);
        // The decrypt getter takes function pointers of the same shapes as the sign getter, so the
        // same two variables receive its slots.
        EVP_PKEY_meth_get_decrypt(ours, &init, &sign);
        EXPECT_EQ(sign, kl_ge_vko);
        ENGINE* used = nullptr;
        // EVP_PKEY_asn1_find reports the owning engine with a functional reference, which
        // ENGINE_finish releases.
        EXPECT_NE(EVP_PKEY_asn1_find(&used, nid), nullptr);
        EXPECT_EQ(used, engine_.get());
        if (used) ENGINE_finish(used);
    }
    ENGINE* owner = nullptr;
    // Looking the 512-bit method up by its string name yields the info text the engine registers
    // for it.
    const EVP_PKEY_ASN1_METHOD* am = EVP_PKEY_asn1_find_str(&owner, "GOST2012_512", -1);
    ASSERT_NE(am, nullptr);
    if (owner) ENGINE_finish(owner);
    const char* info = nullptr;
    EVP_PKEY_asn1_get0_info(nullptr, nullptr, nullptr, &info, nullptr, am);
    EXPECT_STREQ(info, "GOST R 34.10-2012 with 512 bit key");
}

TEST_F(EngineFrame, HashTypeCommands) {
    ENGINE* e = engine_.get();
    int type = -1;
    // GET_HASH_TYPE writes through the pointer argument; it reads 0 at the start because the
    // fixture's TearDown restores software mode.
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "GET_HASH_TYPE", 0, &type, nullptr, 0));
    EXPECT_EQ(type, 0);
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "SET_HASH_TYPE", 1, nullptr, nullptr, 0));
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "GET_HASH_TYPE", 0, &type, nullptr, 0));
    EXPECT_EQ(type, 1);
    // With a null pointer this command still returns 1, unlike GET_SESSION.
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "GET_HASH_TYPE", 0, nullptr, nullptr, 0), 1);
}

// Every command is reachable by name, the ones handed on to gost-engine too.
TEST_F(EngineFrame, CommandTableServesEveryCommand) {
    ENGINE* e = engine_.get();
    const char* names[] = {"SET_SESSION",   "GET_SESSION",  "SET_HASH_TYPE",
                           "GET_HASH_TYPE", "CRYPT_PARAMS", "PBE_PARAMS"};
    for (const char* name : names) {
        // Each name must map to a command number of at least ENGINE_CMD_BASE, 200, that the engine
        // marks as executable.
        int num = ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>(name), nullptr);
        EXPECT_GE(num, 200) << name;
        EXPECT_TRUE(ENGINE_cmd_is_executable(e, num)) << name;
    }
    // The string form passes a parameter set name to CRYPT_PARAMS and expects 1.
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet", 0), 1);
}

TEST_F(EngineFrame, SessionCommands) {
    ENGINE* e = engine_.get();
    // The non-null starting value proves that GET_SESSION writes nullptr when no session data is
    // held, rather than leaving the pointer untouched.
    kl_ge_session_data* held = reinterpret_cast<kl_ge_session_data*>(1);
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "GET_SESSION", 0, &held, nullptr, 0));
    EXPECT_EQ(held, nullptr);
    // A null output pointer makes GET_SESSION fail with 0.
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "GET_SESSION", 0, nullptr, nullptr, 0), 0);

    // The engine owns what it is handed and frees the data it replaces (the
    // leak checkers of the engine's test run see any that stays behind).
    auto* first = static_cast<kl_ge_session_data*>(OPENSSL_zalloc(sizeof(kl_ge_session_data)));
    auto* second = static_cast<kl_ge_session_data*>(OPENSSL_zalloc(sizeof(kl_ge_session_data)));
    second->session = 42;
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "SET_SESSION", 0, first, nullptr, 0));
    // Setting second replaces first, which the engine then frees.
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "SET_SESSION", 0, second, nullptr, 0));
    // Handing over the same data again keeps it alive.
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "SET_SESSION", 0, second, nullptr, 0));
    ASSERT_TRUE(ENGINE_ctrl_cmd(e, "GET_SESSION", 0, &held, nullptr, 0));
    ASSERT_EQ(held, second);
    // The held record is the same pointer that was handed in, with its field intact; TearDown's
    // setSession(nullptr) later releases it.
    EXPECT_EQ(held->session, 42u);
}

// A function list whose C_CloseSession only counts.
std::vector<CK_SESSION_HANDLE> g_closed;
// Appends each closed handle, so tests can check both which sessions were closed and in what
// order.
CK_RV countClose(CK_SESSION_HANDLE h) {
    g_closed.push_back(h);
    return CKR_OK;
}
// The list is value-initialised, so every entry except C_CloseSession is null.
CK_FUNCTION_LIST closingList() {
    CK_FUNCTION_LIST list{};
    list.C_CloseSession = countClose;
    return list;
}

// kl_ge_p11_session_free accepts nullptr; a fresh wrapper starts with refcount 1, so a single free
// closes handle 7 exactly once.
TEST(SessionWrapper, LastReleaseClosesTheSessionOnce) {
    CK_FUNCTION_LIST list = closingList();
    g_closed.clear();
    kl_ge_p11_session_free(nullptr);
    kl_ge_p11_session* once = kl_ge_p11_session_wrap(&list, nullptr, 7);
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(once->refcount, 1);
    kl_ge_p11_session_free(once);
    EXPECT_EQ(g_closed, std::vector<CK_SESSION_HANDLE>{7});

    kl_ge_p11_session* shared = kl_ge_p11_session_wrap(&list, nullptr, 8);
    // After up_ref the count is 2: the first free drops it to 1 and closes nothing, and the second
    // free closes handle 8.
    EXPECT_EQ(kl_ge_p11_session_up_ref(shared), 1);
    EXPECT_EQ(kl_ge_p11_session_lock(shared), 1);
    EXPECT_EQ(kl_ge_p11_session_unlock(shared), 1);
    kl_ge_p11_session_free(shared);
    EXPECT_EQ(g_closed.size(), 1u);
    kl_ge_p11_session_free(shared);
    EXPECT_EQ(g_closed, (std::vector<CK_SESSION_HANDLE>{7, 8}));
    // Locking a null wrapper fails with 0.
    EXPECT_EQ(kl_ge_p11_session_lock(nullptr), 0);
}

// Frees GOST keys with and without a key data record at EC ex data index 0 and watches
// C_CloseSession through the counting list.
TEST_F(EngineFrame, FreeingAGostKeyReleasesItsKeyDataRecord) {
    CK_FUNCTION_LIST list = closingList();
    g_closed.clear();
    for (int nid : {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
        SCOPED_TRACE(nid);
        Openssl::Ptr<EVP_PKEY> plain = softwareKey(nid);
        ASSERT_NE(plain, nullptr);
        plain.reset();  // no record: only the EC key goes
        EXPECT_TRUE(g_closed.empty());

        Openssl::Ptr<EVP_PKEY> token = softwareKey(nid);
        ASSERT_NE(token, nullptr);
        auto* record = static_cast<kl_ge_key_data*>(OPENSSL_zalloc(sizeof(kl_ge_key_data)));
        // The session handle is the NID, so the close recorded in each round can be traced to that
        // round's key.
        record->session = kl_ge_p11_session_wrap(&list, nullptr, static_cast<CK_SESSION_HANDLE>(nid));
        record->object = 1;
        ASSERT_TRUE(EC_KEY_set_ex_data(static_cast<EC_KEY*>(EVP_PKEY_get0(token.get())), 0, record));
        // Freeing the key makes the engine release the record, and with it the wrapper's only
        // reference, which closes the session.
        token.reset();
        EXPECT_EQ(g_closed, std::vector<CK_SESSION_HANDLE>{static_cast<CK_SESSION_HANDLE>(nid)});
        g_closed.clear();
    }
}

}  // namespace
