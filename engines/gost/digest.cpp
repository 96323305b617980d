// GOST R 34.11-94 and GOST R 34.11-2012 (256, 512) digests of the klgost engine.
//
// The digest context's data area holds one pointer to the real state. The
// hash mode (software or token) is asked from the engine at init and recorded
// in the state, so a mode change while a context is alive cannot switch a
// running digest between software and token. Software states run gost-engine's
// digest on an inner context; token states run C_Digest* on the session that
// the engine was given, and cache the result so that a copied context can be
// finalised after the original.
#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <cstdint>
#include <cstring>

#include "engine_ctl.h"
#include "gost_backend.h"

namespace {

constexpr size_t kMaxDigest = 64;

enum class Mode : uint32_t { Software = 0, Hardware = 1 };

// Every state starts with its mode.
struct StateHead {
    Mode mode;
};

struct SoftwareState {
    StateHead head;
    EVP_MD_CTX* inner;  // gost-engine's digest, run on the gost engine itself
};

enum : uint32_t { kOpen = 0, kFinished = 1 };

}  // namespace

// Token digest state, shared by copied contexts.
struct kl_ge_digest_ctx {
    StateHead head;
    kl_ge_session_data* session;  // borrowed from the engine
    uint64_t refcount;
    uint32_t state;
    CK_ULONG length;
    unsigned char digest[kMaxDigest];
};

namespace {

struct HardwareMech {
    int nid;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG length;
};

const HardwareMech gost3411_hardwareMech = {NID_id_GostR3411_94, CKM_GOSTR3411, 32};
const HardwareMech gost3411_12_256_hardwareMech = {NID_id_GostR3411_2012_256, CKM_KL_GOSTR3411_12_256, 32};
const HardwareMech gost3411_12_512_hardwareMech = {NID_id_GostR3411_2012_512, CKM_KL_GOSTR3411_12_512, 64};
const HardwareMech* const kHardwareMechs[] = {&gost3411_12_512_hardwareMech, &gost3411_12_256_hardwareMech,
                                              &gost3411_hardwareMech};

const HardwareMech* hardwareMechOf(int nid) {
    for (const HardwareMech* m : kHardwareMechs)
        if (m->nid == nid) return m;
    return nullptr;
}

void** dataArea(const EVP_MD_CTX* ctx) {
    return static_cast<void**>(EVP_MD_CTX_md_data(ctx));
}

StateHead* stateOf(const EVP_MD_CTX* ctx) {
    void** area = dataArea(ctx);
    return area ? static_cast<StateHead*>(*area) : nullptr;
}

// Asks the engine that serves this digest NID by default for a setting.
// Without such an engine the mode reads as token hashing.
struct DefaultEngine {
    explicit DefaultEngine(int nid)
        : engine(ENGINE_get_digest_engine(nid)) {}
    ~DefaultEngine() {
        if (engine) ENGINE_finish(engine);
    }
    DefaultEngine(const DefaultEngine&) = delete;
    DefaultEngine& operator=(const DefaultEngine&) = delete;
    ENGINE* engine;
};

Mode queryMode(int nid) {
    DefaultEngine e(nid);
    int hashType = 1;
    if (e.engine) ENGINE_ctrl_cmd(e.engine, "GET_HASH_TYPE", 0, &hashType, nullptr, 0);
    return hashType == 0 ? Mode::Software : Mode::Hardware;
}

kl_ge_session_data* querySession(int nid) {
    DefaultEngine e(nid);
    kl_ge_session_data* session = nullptr;
    if (e.engine) ENGINE_ctrl_cmd(e.engine, "GET_SESSION", 0, &session, nullptr, 0);
    return session;
}

void freeState(StateHead* head) {
    if (head == nullptr) return;
    if (head->mode == Mode::Software) {
        auto* sw = reinterpret_cast<SoftwareState*>(head);
        EVP_MD_CTX_free(sw->inner);
        OPENSSL_clear_free(sw, sizeof(*sw));
        return;
    }
    auto* hw = reinterpret_cast<kl_ge_digest_ctx*>(head);
    if (hw->refcount > 1)
        --hw->refcount;
    else
        OPENSSL_clear_free(hw, sizeof(*hw));
}

SoftwareState* newSoftwareState(int nid) {
    const EVP_MD* md = klgost::gostDigest(nid);
    if (md == nullptr) return nullptr;
    auto* sw = static_cast<SoftwareState*>(OPENSSL_zalloc(sizeof(SoftwareState)));
    if (sw == nullptr) return nullptr;
    sw->head.mode = Mode::Software;
    sw->inner = EVP_MD_CTX_new();
    // The gost engine is named explicitly: the default engine for this NID is klgost itself.
    if (sw->inner == nullptr || !EVP_DigestInit_ex(sw->inner, md, klgost::gostEngine())) {
        freeState(&sw->head);
        return nullptr;
    }
    return sw;
}

int hardwareInit(int nid, void** area) {
    auto* hw = static_cast<kl_ge_digest_ctx*>(OPENSSL_zalloc(sizeof(kl_ge_digest_ctx)));
    if (hw == nullptr) {
        KLGEerr(KLGE_F_DIGEST_INIT, KLGE_R_DIGEST_CTX_ALLOC);
        return 0;
    }
    hw->head.mode = Mode::Hardware;
    hw->session = querySession(nid);
    if (hw->session == nullptr) {
        OPENSSL_free(hw);
        KLGEerr(KLGE_F_DIGEST_INIT, KLGE_R_NO_SESSION);
        return 0;
    }
    const HardwareMech* m = hardwareMechOf(nid);
    if (m == nullptr) {
        OPENSSL_free(hw);
        return 0;
    }
    hw->length = m->length;
    CK_MECHANISM mechanism = {m->mechanism, nullptr, 0};
    CK_RV rv = hw->session->funcs->C_DigestInit(hw->session->session, &mechanism);
    if (rv != CKR_OK) {
        OPENSSL_free(hw);
        KLGEerr(KLGE_F_DIGEST_INIT, kl_ge_convert_p11_err(rv));
        return 0;
    }
    hw->refcount = 1;
    hw->state = kOpen;
    *area = hw;
    return 1;
}

int kl_ge_digest_init(EVP_MD_CTX* ctx) {
    void** area = dataArea(ctx);
    if (area == nullptr) return 0;
    // A context initialised again without a final still holds its old state.
    freeState(static_cast<StateHead*>(*area));
    *area = nullptr;
    int nid = EVP_MD_CTX_type(ctx);
    if (queryMode(nid) == Mode::Hardware) return hardwareInit(nid, area);
    SoftwareState* sw = newSoftwareState(nid);
    if (sw == nullptr) return 0;
    *area = sw;
    return 1;
}

int kl_ge_digest_update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    StateHead* head = stateOf(ctx);
    if (head != nullptr && head->mode == Mode::Software)
        return EVP_DigestUpdate(reinterpret_cast<SoftwareState*>(head)->inner, data, count);
    if (head == nullptr) {
        KLGEerr(KLGE_F_DIGEST_UPDATE, KLGE_R_NO_DIGEST_CTX);
        return 0;
    }
    auto* hw = reinterpret_cast<kl_ge_digest_ctx*>(head);
    CK_RV rv = hw->session->funcs->C_DigestUpdate(hw->session->session,
                                                  static_cast<CK_BYTE_PTR>(const_cast<void*>(data)), count);
    if (rv != CKR_OK) {
        KLGEerr(KLGE_F_DIGEST_UPDATE, kl_ge_convert_p11_err(rv));
        return 0;
    }
    return 1;
}

int kl_ge_digest_final(EVP_MD_CTX* ctx, unsigned char* out) {
    StateHead* head = stateOf(ctx);
    if (head != nullptr && head->mode == Mode::Software)
        return EVP_DigestFinal_ex(reinterpret_cast<SoftwareState*>(head)->inner, out, nullptr);
    if (head == nullptr) {
        KLGEerr(KLGE_F_DIGEST_FINAL, KLGE_R_NO_DIGEST_CTX);
        return 0;
    }
    auto* hw = reinterpret_cast<kl_ge_digest_ctx*>(head);
    if (hw->state == kOpen) {
        // The token's length answer is kept only once it succeeded and fits the
        // room it was offered (the caller's digest of that size): a refused
        // final must not widen the room offered to the token by a later final.
        CK_ULONG length = hw->length;
        std::memset(out, 0, length);  // what the token leaves unwritten reads as zeros
        CK_RV rv = hw->session->funcs->C_DigestFinal(hw->session->session, out, &length);
        if (rv != CKR_OK) {
            KLGEerr(KLGE_F_DIGEST_FINAL, kl_ge_convert_p11_err(rv));
            return 0;
        }
        if (length > hw->length) {
            KLGEerr(KLGE_F_DIGEST_FINAL, KLGE_R_DIGEST_TOO_LONG);
            return 0;
        }
        hw->length = length;
        std::memcpy(hw->digest, out, hw->length);
        hw->state = kFinished;
        return 1;
    }
    if (hw->state == kFinished) {
        if (hw->length > kMaxDigest) {
            KLGEerr(KLGE_F_DIGEST_FINAL, KLGE_R_DIGEST_TOO_LONG);
            return 0;
        }
        std::memcpy(out, hw->digest, hw->length);
        return 1;
    }
    KLGEerr(KLGE_F_DIGEST_FINAL, KLGE_R_DIGEST_BAD_STATE);
    return 0;
}

// OpenSSL has already copied the data area, so the destination holds the source's pointer.
int kl_ge_digest_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    void** toArea = dataArea(to);
    void** fromArea = dataArea(from);
    StateHead* head = fromArea ? static_cast<StateHead*>(*fromArea) : nullptr;
    if (head != nullptr && head->mode == Mode::Software) {
        if (toArea == nullptr) return 0;
        *toArea = nullptr;
        auto* source = reinterpret_cast<SoftwareState*>(head);
        auto* copy = static_cast<SoftwareState*>(OPENSSL_zalloc(sizeof(SoftwareState)));
        if (copy == nullptr) return 0;
        copy->head.mode = Mode::Software;
        copy->inner = EVP_MD_CTX_new();
        if (copy->inner == nullptr || !EVP_MD_CTX_copy_ex(copy->inner, source->inner)) {
            freeState(&copy->head);
            return 0;
        }
        *toArea = copy;
        return 1;
    }
    if (toArea == nullptr || fromArea == nullptr) {
        KLGEerr(KLGE_F_DIGEST_COPY, KLGE_R_NO_DIGEST_DATA);
        return -1;
    }
    if (head == nullptr) {
        KLGEerr(KLGE_F_DIGEST_COPY, KLGE_R_NO_DIGEST_CTX);
        return -1;
    }
    auto* hw = reinterpret_cast<kl_ge_digest_ctx*>(head);
    *toArea = hw;
    ++hw->refcount;
    return 1;
}

int kl_ge_digest_cleanup(EVP_MD_CTX* ctx) {
    void** area = dataArea(ctx);
    if (area == nullptr) {
        KLGEerr(KLGE_F_DIGEST_CLEANUP, KLGE_R_NO_DIGEST_DATA);
        return -1;
    }
    auto* head = static_cast<StateHead*>(*area);
    if (head == nullptr) {
        KLGEerr(KLGE_F_DIGEST_CLEANUP, KLGE_R_NO_DIGEST_CTX);
        return -1;
    }
    freeState(head);
    *area = nullptr;
    return 1;
}

int micalg(int cmd, void* p2, const char* name) {
    if (cmd != EVP_MD_CTRL_MICALG) return 0;
    char* copy = OPENSSL_strdup(name);
    *static_cast<char**>(p2) = copy;
    return copy != nullptr;
}

// Control callbacks take no context: S/MIME asks for the micalg name with none.
int kl_ge_digest_ctrl_256(EVP_MD_CTX*, int cmd, int, void* p2) {
    return micalg(cmd, p2, "gostr3411-2012-256");
}
int kl_ge_digest_ctrl_512(EVP_MD_CTX*, int cmd, int, void* p2) {
    return micalg(cmd, p2, "gostr3411-2012-512");
}

using Ctrl = int (*)(EVP_MD_CTX*, int, int, void*);

struct DigestShape {
    int nid;
    int resultSize;
    int blockSize;
    Ctrl ctrl;
};

// One built digest object per NID, kept for the life of the process.
struct DigestSlot {
    DigestShape shape;
    EVP_MD* md;
};

DigestSlot g_digests[] = {
    {{NID_id_GostR3411_94, 32, 32, nullptr}, nullptr},
    {{NID_id_GostR3411_2012_256, 32, 64, kl_ge_digest_ctrl_256}, nullptr},
    {{NID_id_GostR3411_2012_512, 64, 64, kl_ge_digest_ctrl_512}, nullptr},
};

const EVP_MD* buildDigest(DigestSlot& slot) {
    if (slot.md != nullptr) return slot.md;
    EVP_MD* md = EVP_MD_meth_new(slot.shape.nid, NID_undef);
    if (md == nullptr) return nullptr;
    bool ok = EVP_MD_meth_set_result_size(md, slot.shape.resultSize) &&
              EVP_MD_meth_set_input_blocksize(md, slot.shape.blockSize) &&
              EVP_MD_meth_set_app_datasize(md, sizeof(void*)) && EVP_MD_meth_set_flags(md, 0) &&
              EVP_MD_meth_set_init(md, kl_ge_digest_init) &&
              EVP_MD_meth_set_update(md, kl_ge_digest_update) &&
              EVP_MD_meth_set_final(md, kl_ge_digest_final) && EVP_MD_meth_set_copy(md, kl_ge_digest_copy) &&
              EVP_MD_meth_set_cleanup(md, kl_ge_digest_cleanup) &&
              (slot.shape.ctrl == nullptr || EVP_MD_meth_set_ctrl(md, slot.shape.ctrl));
    if (!ok) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    slot.md = md;
    return md;
}

void destroyDigest(DigestSlot& slot) {
    EVP_MD_meth_free(slot.md);
    slot.md = nullptr;
}

}  // namespace

extern "C" {

const EVP_MD* kl_ge_digest_gost(void) {
    return buildDigest(g_digests[0]);
}
const EVP_MD* kl_ge_digest_gost2012_256(void) {
    return buildDigest(g_digests[1]);
}
const EVP_MD* kl_ge_digest_gost2012_512(void) {
    return buildDigest(g_digests[2]);
}
void kl_ge_digest_gost_destroy(void) {
    destroyDigest(g_digests[0]);
}
void kl_ge_digest_gost2012_256_destroy(void) {
    destroyDigest(g_digests[1]);
}
void kl_ge_digest_gost2012_512_destroy(void) {
    destroyDigest(g_digests[2]);
}

}  // extern "C"
