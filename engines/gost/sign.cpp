// GOST R 34.10 signing of the klgost engine: token keys sign on the token,
// other keys with gost-engine's own signing.
#include <openssl/ec.h>

#include <cstring>

#include <kl/pkcs11_output.h>

#include "engine_err.h"
#include "gost_methods.h"
#include "p11_session.h"

namespace {

struct SignatureSize {
    int nid;
    size_t size;
};

const SignatureSize kSignatureSizes[] = {
    {NID_id_GostR3410_2001, 64},
    {NID_id_GostR3410_2012_256, 64},
    {NID_id_GostR3410_2012_512, 128},
};

size_t signatureSize(int nid) {
    for (const auto& row : kSignatureSizes)
        if (row.nid == nid) return row.size;
    return 0;
}

// Entry n of the wrapper's extended list; null when the module has no such entry.
template <typename F>
F extendedEntry(const kl_ge_p11_session* s, int n) {
    return s->ext_funcs ? reinterpret_cast<F>(KL_EXT_ENTRY(s->ext_funcs, n)) : nullptr;
}

// Token type of the slot behind the session, from the vendor's token information record.
CK_RV tokenType(const kl_ge_p11_session* s, CK_ULONG* type) {
    CK_SESSION_INFO info = {};
    CK_RV rv = s->funcs->C_GetSessionInfo(s->session, &info);
    if (rv != CKR_OK) return rv;
    alignas(CK_ULONG) unsigned char record[KL_TOKEN_INFO_RECORD_SIZE] = {};
    CK_ULONG size = KL_TOKEN_INFO_RECORD_SIZE;
    std::memcpy(record + KL_TOKEN_INFO_OFF_SIZE, &size, sizeof(size));
    auto getInfo = extendedEntry<KL_EXT_TOKEN_INFO>(s, KL_EXT_ENTRY_TOKEN_INFO);
    if (getInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    rv = getInfo(info.slotID, record);
    if (rv != CKR_OK) return rv;
    std::memcpy(type, record + KL_TOKEN_INFO_OFF_TYPE, sizeof(*type));
    return CKR_OK;
}

// The PKCS#11 call sequence of one token signature; the caller holds the wrapper's lock.
// The signature buffer is zeroed first: what the token leaves unwritten reads as zeros.
CK_RV signOnToken(const kl_ge_key_data* key, CK_MECHANISM_TYPE mechanismType, const unsigned char* tbs,
                  size_t tbslen, unsigned char* sig, CK_ULONG* length) {
    std::memset(sig, 0, *length);
    const kl_ge_p11_session* s = key->session;
    CK_MECHANISM mechanism = {mechanismType, nullptr, 0};
    auto* data = const_cast<CK_BYTE_PTR>(tbs);
    CK_ULONG type = 0;
    CK_RV rv = tokenType(s, &type);
    if (rv != CKR_OK) return rv;
    if (type == KL_TOKEN_TYPE_NOCONFIRM_SIGN) {
        CK_BYTE confirm = 1;
        CK_ATTRIBUTE confirmAttr = {CKA_KL_NEED_CONFIRM, &confirm, sizeof(confirm)};
        rv = s->funcs->C_GetAttributeValue(s->session, key->object, &confirmAttr, 1);
        rv = Pkcs11::checkValue(rv, confirmAttr.ulValueLen, sizeof(confirm));
        if (rv != CKR_OK) return rv;
        if (confirm == 0) {
            auto signInit = extendedEntry<KL_EXT_SIGN_INIT_NOCONFIRM>(s, KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM);
            auto signNoConfirm = extendedEntry<KL_EXT_SIGN_NOCONFIRM>(s, KL_EXT_ENTRY_SIGN_NOCONFIRM);
            if (signInit == nullptr || signNoConfirm == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
            rv = signInit(s->session, &mechanism, key->object);
            if (rv != CKR_OK) return rv;
            return signNoConfirm(s->session, data, tbslen, sig, length);
        }
    }
    rv = s->funcs->C_SignInit(s->session, &mechanism, key->object);
    if (rv != CKR_OK) return rv;
    return s->funcs->C_Sign(s->session, data, tbslen, sig, length);
}

}  // namespace

extern "C" int kl_ge_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                          size_t tbslen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (siglen == nullptr || pkey == nullptr) return 0;
    const int nid = EVP_PKEY_base_id(pkey);
    const size_t size = signatureSize(nid);
    if (size == 0) return 0;
    if (sig == nullptr) {
        *siglen = size;
        return 1;
    }
    // Never write a signature past the end of the caller's buffer.
    if (*siglen < size) {
        KLGEerr(KLGE_F_SIGN, kl_ge_convert_p11_err(CKR_BUFFER_TOO_SMALL));
        return 0;
    }
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    auto* key = ec ? static_cast<kl_ge_key_data*>(EC_KEY_get_ex_data(ec, 0)) : nullptr;
    if (key == nullptr) {
        klgost::PkeyOperation software = klgost::softwareSign(nid);
        if (software == nullptr || software(ctx, sig, siglen, tbs, tbslen) <= 0) return 0;
        *siglen = size;
        return 1;
    }
    const CK_MECHANISM_TYPE mechanism =
        EC_GROUP_order_bits(EC_KEY_get0_group(ec)) == 512 ? CKM_KL_GOSTR3410_512 : CKM_GOSTR3410;
    CK_ULONG length = *siglen;
    klgost::SessionLock lock(key->session);
    if (!lock.locked()) return 0;
    const CK_RV answer = signOnToken(key, mechanism, tbs, tbslen, sig, &length);
    CK_RV rv = Pkcs11::checkOutput(answer, length, *siglen);
    // The token's length is handed on whether it signed or not, but never a
    // signature it claims beyond the caller's buffer.
    if (rv == answer) *siglen = length;
    // A signature of another length than the key's is no signature of it.
    if (rv == CKR_OK && length != size) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
        KLGEerr(KLGE_F_SIGN, kl_ge_convert_p11_err(rv));
        return 0;
    }
    // A signature is only handed out when the lock was given back, too.
    return lock.unlock();
}
