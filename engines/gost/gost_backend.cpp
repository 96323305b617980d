// The gost engine is used as installed: found by id, initialised, asked for
// its methods through the public ENGINE selectors.
#include "gost_backend.h"

namespace klgost {
namespace {
// Holds the engine from ENGINE_by_id after ENGINE_init has succeeded on it. It is null before a
// successful gostLoad and again after gostRelease, so every accessor below checks it first.
ENGINE* g_gost = nullptr;
}

// A second call returns true without taking another reference. When ENGINE_init fails, the
// structural reference from ENGINE_by_id is dropped, so a failed load keeps nothing.
bool gostLoad() {
    if (g_gost != nullptr) return true;
    ENGINE* e = ENGINE_by_id("gost");
    if (e == nullptr) return false;
    if (!ENGINE_init(e)) {
        ENGINE_free(e);
        return false;
    }
    g_gost = e;
    return true;
}

// ENGINE_finish drops the functional reference and ENGINE_free the structural one. Resetting the
// pointer lets a later gostLoad load the engine afresh.
void gostRelease() {
    if (g_gost == nullptr) return;
    ENGINE_finish(g_gost);
    ENGINE_free(g_gost);
    g_gost = nullptr;
}

ENGINE* gostEngine() {
    return g_gost;
}

// Each selector writes the object of the asked NID into its out-pointer and answers nonzero. The
// result is null when no engine is loaded, the engine offers no selector, or the selector answers
// 0.
const EVP_MD* gostDigest(int nid) {
    ENGINE_DIGESTS_PTR select = g_gost ? ENGINE_get_digests(g_gost) : nullptr;
    const EVP_MD* md = nullptr;
    return select && select(g_gost, &md, nullptr, nid) ? md : nullptr;
}

const EVP_CIPHER* gostCipher(int nid) {
    ENGINE_CIPHERS_PTR select = g_gost ? ENGINE_get_ciphers(g_gost) : nullptr;
    const EVP_CIPHER* cipher = nullptr;
    return select && select(g_gost, &cipher, nullptr, nid) ? cipher : nullptr;
}

EVP_PKEY_METHOD* gostPkeyMethod(int nid) {
    ENGINE_PKEY_METHS_PTR select = g_gost ? ENGINE_get_pkey_meths(g_gost) : nullptr;
    EVP_PKEY_METHOD* method = nullptr;
    return select && select(g_gost, &method, nullptr, nid) ? method : nullptr;
}

EVP_PKEY_ASN1_METHOD* gostAsn1Method(int nid) {
    ENGINE_PKEY_ASN1_METHS_PTR select = g_gost ? ENGINE_get_pkey_asn1_meths(g_gost) : nullptr;
    EVP_PKEY_ASN1_METHOD* method = nullptr;
    return select && select(g_gost, &method, nullptr, nid) ? method : nullptr;
}

// Answers 0 without calling anything when no engine is loaded or it has no control function.
int gostControl(int cmd, long i, void* p, void (*f)(void)) {
    ENGINE_CTRL_FUNC_PTR ctrl = g_gost ? ENGINE_get_ctrl_function(g_gost) : nullptr;
    return ctrl ? ctrl(g_gost, cmd, i, p, f) : 0;
}

}  // namespace klgost
