/*
 * Helpers shared by the engine tests: they bind klgost lazily on first use, keep one initialised
 * reference to the gost engine for the whole process, and switch the engine's hash mode and
 * session through its control commands. They also compute the digests, hex strings and software
 * GOST keys that the tests compare.
 */
#include "engine_test_util.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace kltest {

// If the id is not yet known, kl_ge_init binds it and the lookup runs again; the error queue is
// then cleared, so the failed first lookup leaves no entry for tests that read errors.
Openssl::Ptr<ENGINE> klgostEngine() {
    Openssl::Ptr<ENGINE> e(ENGINE_by_id(KL_GE_ENGINE_ID));
    if (!e) {
        kl_ge_init();
        e.reset(ENGINE_by_id(KL_GE_ENGINE_ID));
    }
    ERR_clear_error();
    return e;
}

ENGINE* gost() {
    // Runs once; the functional reference taken by ENGINE_init is kept until the process ends, and
    // the result is null if no gost engine is installed.
    static ENGINE* e = [] {
        ENGINE* g = ENGINE_by_id("gost");
        if (g != nullptr) ENGINE_init(g);
        return g;
    }();
    return e;
}

void setHashType(long type) {
    Openssl::Ptr<ENGINE> e = klgostEngine();
    ASSERT_TRUE(ENGINE_ctrl_cmd(e.get(), "SET_HASH_TYPE", type, nullptr, nullptr, 0));
}

void setSession(kl_ge_session_data* data) {
    Openssl::Ptr<ENGINE> e = klgostEngine();
    ASSERT_TRUE(ENGINE_ctrl_cmd(e.get(), "SET_SESSION", 0, data, nullptr, 0));
}

// Returns an empty vector on any failure, which tests check with empty(); otherwise the output is
// cut to the digest's real length.
Bytes digest(const EVP_MD* md, ENGINE* impl, const Bytes& data) {
    Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!EVP_DigestInit_ex(ctx.get(), md, impl) || !EVP_DigestUpdate(ctx.get(), data.data(), data.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), out.data(), &len))
        return {};
    out.resize(len);
    return out;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        // High nibble first, in lower case: the byte 0xA5 becomes a5.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Openssl::Ptr<EVP_PKEY> softwareKey(int nid) {
    // Binds the engine first so the GOST key NIDs resolve to its methods; parameter set A is
    // requested through the string control.
    klgostEngine();
    Openssl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return Openssl::Ptr<EVP_PKEY>(key);
}

}  // namespace kltest
