// Key methods: gost-engine's, copied; signing and decryption of the GOST
// R 34.10 keys go through the engine's token-aware functions.
#include "gost_backend.h"
#include "gost_methods.h"

namespace klgost {
namespace {

struct SoftwareOperations {
    int nid;
    PkeyOperation sign;
    PkeyOperation decrypt;
};

// gost-engine's own functions, kept for keys that do not live on a token.
SoftwareOperations g_software[] = {
    {NID_id_GostR3410_2001, nullptr, nullptr},
    {NID_id_GostR3410_2012_256, nullptr, nullptr},
    {NID_id_GostR3410_2012_512, nullptr, nullptr},
};

SoftwareOperations* softwareOf(int nid) {
    for (auto& row : g_software)
        if (row.nid == nid) return &row;
    return nullptr;
}

bool isKnown(int nid) {
    return softwareOf(nid) != nullptr || nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12;
}

}  // namespace

PkeyOperation softwareSign(int nid) {
    const SoftwareOperations* row = softwareOf(nid);
    return row ? row->sign : nullptr;
}

PkeyOperation softwareDecrypt(int nid) {
    const SoftwareOperations* row = softwareOf(nid);
    return row ? row->decrypt : nullptr;
}

}  // namespace klgost

extern "C" int register_pmeth_gost(int nid, EVP_PKEY_METHOD** pmeth, int flags) {
    if (pmeth == nullptr || !klgost::isKnown(nid)) return 0;
    const EVP_PKEY_METHOD* source = klgost::gostPkeyMethod(nid);
    if (source == nullptr) return 0;
    int sourceId = 0, sourceFlags = 0;
    EVP_PKEY_meth_get0_info(&sourceId, &sourceFlags, source);
    // A copy of our own: OpenSSL frees the engine's methods when the engine goes.
    EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(nid, flags | sourceFlags);
    if (method == nullptr) return 0;
    EVP_PKEY_meth_copy(method, source);
    if (klgost::SoftwareOperations* row = klgost::softwareOf(nid)) {
        int (*signInit)(EVP_PKEY_CTX*) = nullptr;
        int (*decryptInit)(EVP_PKEY_CTX*) = nullptr;
        EVP_PKEY_meth_get_sign(source, &signInit, &row->sign);
        EVP_PKEY_meth_get_decrypt(source, &decryptInit, &row->decrypt);
        EVP_PKEY_meth_set_sign(method, signInit, kl_ge_sign);
        EVP_PKEY_meth_set_decrypt(method, decryptInit, kl_ge_vko);
    }
    *pmeth = method;
    return 1;
}
