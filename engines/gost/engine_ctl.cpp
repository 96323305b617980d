// The klgost engine frame: identity, binding, method selectors, control
// commands and the two engine settings kept in the engine's ex-data.
#include "engine_ctl.h"

#include <openssl/err.h>

#include <cstdint>
#include <cstring>

#include "digest.h"
#include "gost_backend.h"
#include "gost_methods.h"

namespace {

// Engine settings, at fixed ex-data indices of the engine object.
constexpr int kSessionIndex = 0;   // kl_ge_session_data *, owned by the engine
constexpr int kHashTypeIndex = 1;  // hash mode: 0 software, other values token

// Digests, ciphers and key methods, each list in the order its selector gives.
const int kDigestNids[] = {NID_id_GostR3411_94, NID_id_Gost28147_89_MAC, NID_id_GostR3411_2012_256,
                           NID_id_GostR3411_2012_512, NID_gost_mac_12};
const int kCipherNids[] = {NID_id_Gost28147_89, NID_gost89_cnt,      NID_gost89_cnt_12,
                           NID_gost89_cbc,      NID_grasshopper_ecb, NID_grasshopper_cbc,
                           NID_grasshopper_cfb, NID_grasshopper_ofb, NID_grasshopper_ctr};
const int kPkeyNids[] = {NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC, NID_id_GostR3410_2012_256,
                         NID_id_GostR3410_2012_512, NID_gost_mac_12};
constexpr int kPkeyCount = sizeof(kPkeyNids) / sizeof(kPkeyNids[0]);

// Key ASN.1 methods in the order they are built, with their names.
struct Asn1Name {
    int nid;
    const char* pemstr;
    const char* info;
};
const Asn1Name kAsn1Names[] = {
    {NID_id_GostR3410_2001, "GOST2001", "GOST R 34.10-2001"},
    {NID_id_GostR3410_2012_256, "GOST2012_256", "GOST R 34.10-2012 with 256 bit key"},
    {NID_id_GostR3410_2012_512, "GOST2012_512", "GOST R 34.10-2012 with 512 bit key"},
    {NID_id_Gost28147_89_MAC, "GOST-MAC", "GOST 28147-89 MAC"},
    {NID_gost_mac_12, "GOST-MAC-12", "GOST 28147-89 MAC with 2012 params"},
};

// Ciphers added to OpenSSL's name table, in this order.
const int kNamedCiphers[] = {NID_id_Gost28147_89, NID_gost89_cbc,      NID_gost89_cnt,
                             NID_gost89_cnt_12,   NID_grasshopper_ecb, NID_grasshopper_cbc,
                             NID_grasshopper_cfb, NID_grasshopper_ofb, NID_grasshopper_ctr};

// The engine's copies of the key methods, by the position of their NID in kPkeyNids.
EVP_PKEY_METHOD* g_pmeths[kPkeyCount] = {};
EVP_PKEY_ASN1_METHOD* g_ameths[kPkeyCount] = {};

int pkeyIndex(int nid) {
    for (int i = 0; i < kPkeyCount; ++i)
        if (kPkeyNids[i] == nid) return i;
    return -1;
}

template <size_t N>
bool listed(const int (&nids)[N], int nid) {
    for (int n : nids)
        if (n == nid) return true;
    return false;
}

const EVP_MD* digestOf(int nid) {
    switch (nid) {
        case NID_id_GostR3411_94:
            return kl_ge_digest_gost();
        case NID_id_GostR3411_2012_256:
            return kl_ge_digest_gost2012_256();
        case NID_id_GostR3411_2012_512:
            return kl_ge_digest_gost2012_512();
        default:
            return listed(kDigestNids, nid) ? klgost::gostDigest(nid) : nullptr;
    }
}

int digests(ENGINE*, const EVP_MD** digest, const int** nids, int nid) {
    if (digest == nullptr) {
        *nids = kDigestNids;
        return sizeof(kDigestNids) / sizeof(kDigestNids[0]);
    }
    *digest = digestOf(nid);
    return *digest != nullptr;
}

int ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid) {
    if (cipher == nullptr) {
        *nids = kCipherNids;
        return sizeof(kCipherNids) / sizeof(kCipherNids[0]);
    }
    *cipher = listed(kCipherNids, nid) ? klgost::gostCipher(nid) : nullptr;
    return *cipher != nullptr;
}

int pkey_meths(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
    if (method == nullptr) {
        *nids = kPkeyNids;
        return kPkeyCount;
    }
    int i = pkeyIndex(nid);
    *method = i >= 0 ? g_pmeths[i] : nullptr;
    return *method != nullptr;
}

int pkey_asn1_meths(ENGINE*, EVP_PKEY_ASN1_METHOD** method, const int** nids, int nid) {
    if (method == nullptr) {
        *nids = kPkeyNids;
        return kPkeyCount;
    }
    int i = pkeyIndex(nid);
    *method = i >= 0 ? g_ameths[i] : nullptr;
    return *method != nullptr;
}

// OpenSSL looks command numbers up in ascending order, so the table is kept
// sorted by number (gost-engine's two commands first).
const ENGINE_CMD_DEFN kl_ge_cmds[] = {
    {KL_GE_CMD_CRYPT_PARAMS, "CRYPT_PARAMS", "OID of default GOST 28147-89 parameters",
     ENGINE_CMD_FLAG_STRING},
    {KL_GE_CMD_PBE_PARAMS, "PBE_PARAMS", "Shortname of default digest alg for PBE", ENGINE_CMD_FLAG_STRING},
    {KL_GE_CMD_SET_SESSION, "SET_SESSION", "Set pkcs11 session for next operation", ENGINE_CMD_FLAG_STRING},
    {KL_GE_CMD_GET_SESSION, "GET_SESSION", "Get pkcs11 session for next operation", ENGINE_CMD_FLAG_STRING},
    {KL_GE_CMD_SET_HASH_TYPE, "SET_HASH_TYPE", "Set hash type(software/hardware) for next operation",
     ENGINE_CMD_FLAG_STRING},
    {KL_GE_CMD_GET_HASH_TYPE, "GET_HASH_TYPE", "Get hash type(software/hardware) for next operation",
     ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

// OpenSSL frees the key methods the selectors hand out before it calls this;
// the engine frees its own digests and lets go of gost-engine.
int destroy(ENGINE*) {
    kl_ge_digest_gost_destroy();
    kl_ge_digest_gost2012_256_destroy();
    kl_ge_digest_gost2012_512_destroy();
    for (int i = 0; i < kPkeyCount; ++i) {
        g_pmeths[i] = nullptr;
        g_ameths[i] = nullptr;
    }
    klgost::gostRelease();
    return 1;
}

bool buildMethods() {
    for (const auto& name : kAsn1Names)
        if (!register_ameth_gost(name.nid, &g_ameths[pkeyIndex(name.nid)], name.pemstr, name.info))
            return false;
    for (const auto& name : kAsn1Names)
        if (!register_pmeth_gost(name.nid, &g_pmeths[pkeyIndex(name.nid)], 0)) return false;
    return true;
}

// Drops methods built by a binding that failed half-way (nothing else owns them yet).
void dropMethods() {
    for (int i = 0; i < kPkeyCount; ++i) {
        EVP_PKEY_meth_free(g_pmeths[i]);
        EVP_PKEY_asn1_free(g_ameths[i]);
        g_pmeths[i] = nullptr;
        g_ameths[i] = nullptr;
    }
}

bool addNames() {
    for (int nid : kNamedCiphers) {
        const EVP_CIPHER* cipher = klgost::gostCipher(nid);
        if (cipher == nullptr || !EVP_add_cipher(cipher)) return false;
    }
    const EVP_MD* named[] = {kl_ge_digest_gost(), kl_ge_digest_gost2012_512(), kl_ge_digest_gost2012_256(),
                             klgost::gostDigest(NID_id_Gost28147_89_MAC),
                             klgost::gostDigest(NID_gost_mac_12)};
    for (const EVP_MD* md : named)
        if (md == nullptr || !EVP_add_digest(md)) return false;
    return true;
}

}  // namespace

extern "C" {

const ENGINE_CMD_DEFN* get_engine_cmds(void) {
    return kl_ge_cmds;
}

int kl_ge_control_func(ENGINE* e, int cmd, long i, void* p, void (*f)(void)) {
    switch (cmd) {
        case KL_GE_CMD_SET_SESSION: {
            void* held = ENGINE_get_ex_data(e, kSessionIndex);
            // Handing over the data already held must not free it under the engine.
            if (held != nullptr && held != p) OPENSSL_free(held);
            return ENGINE_set_ex_data(e, kSessionIndex, p);
        }
        case KL_GE_CMD_GET_SESSION:
            if (p == nullptr) return 0;
            *static_cast<void**>(p) = ENGINE_get_ex_data(e, kSessionIndex);
            return 1;
        case KL_GE_CMD_SET_HASH_TYPE:
            return ENGINE_set_ex_data(e, kHashTypeIndex, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        case KL_GE_CMD_GET_HASH_TYPE:
            if (p != nullptr)
                *static_cast<int*>(p) =
                    static_cast<int>(reinterpret_cast<intptr_t>(ENGINE_get_ex_data(e, kHashTypeIndex)));
            return 1;
        default:
            return klgost::gostControl(cmd, i, p, f);
    }
}

int bind_gost(ENGINE* e, const char* id) {
    if (id != nullptr && std::strcmp(id, KL_GE_ENGINE_ID) != 0) return 0;
    if (g_ameths[pkeyIndex(NID_id_GostR3410_2001)] != nullptr) return 0;
    if (!klgost::gostLoad()) return 0;
    if (!ENGINE_set_id(e, KL_GE_ENGINE_ID) || !ENGINE_set_name(e, KL_GE_ENGINE_NAME) ||
        !ENGINE_set_digests(e, digests) || !ENGINE_set_ciphers(e, ciphers) ||
        !ENGINE_set_pkey_meths(e, pkey_meths) || !ENGINE_set_pkey_asn1_meths(e, pkey_asn1_meths) ||
        !ENGINE_set_cmd_defns(e, get_engine_cmds()) || !ENGINE_set_ctrl_function(e, kl_ge_control_func) ||
        !ENGINE_set_destroy_function(e, destroy))
        return 0;
    if (!buildMethods()) {
        dropMethods();
        return 0;
    }
    if (!ENGINE_register_ciphers(e) || !ENGINE_register_digests(e) || !ENGINE_register_pkey_meths(e))
        return 0;
    if (!addNames()) return 0;
    ENGINE_register_all_complete();
    ERR_load_GOST_strings();
    ERR_load_KLGE_strings();
    return 1;
}

int kl_ge_init(void) {
    if (g_pmeths[pkeyIndex(NID_id_GostR3410_2001)] != nullptr) return 0;
    ENGINE* e = ENGINE_new();
    if (e == nullptr) return 0;
    if (!bind_gost(e, nullptr) || !ENGINE_add(e)) {
        ENGINE_free(e);
        return 0;
    }
    int selected = ENGINE_set_default(e, ENGINE_METHOD_ALL);
    ENGINE_free(e);
    if (!selected) return 0;
    ERR_clear_error();
    return 1;
}

}  // extern "C"
