// Token digests: GOST R 34.11-94 (CryptoPro parameters) and GOST R 34.11-2012.
#include "gost_params.h"
#include "handlers.h"

namespace softtoken {

namespace {

// Runs a session's GOST message digest. digestInit matches the mechanism against a table of three
// variants and stores a crypto::Digest in the session, digest and digestUpdate feed data in, and
// finish hands out the result. The session's digest pointer is the only state. While it is set a
// second init is refused, and finish clears it only when it actually copies a result, so length
// queries and short buffers leave the operation running.
struct DigestMechanism {
    CK_MECHANISM_TYPE mechanism;
    crypto::DigestKind kind;
    const Bytes* oid;  // the one parameter accepted besides none
};
const DigestMechanism kDigestMechanisms[] = {
    {CKM_GOSTR3411, crypto::DigestKind::Gost94, &kOidHash94},
    {CKM_KL_GOSTR3411_12_256, crypto::DigestKind::Gost12_256, &kOidHash12_256},
    {CKM_KL_GOSTR3411_12_512, crypto::DigestKind::Gost12_512, &kOidHash12_512},
};

// Every call after init goes through here, so a session with no digest gets
// CKR_OPERATION_NOT_INITIALIZED.
Session& digestSession(Ctx& c, CK_SESSION_HANDLE h) {
    Session& s = c.session(h);
    require(s.digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    return s;
}

// Hands out the result; a length answer keeps the operation going.
CK_RV finish(Session& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    require(outLen, CKR_ARGUMENTS_BAD);
    size_t size = s.digest->size();
    // With no buffer, the size comes back with CKR_OK. With a short one, say 16 bytes for the
    // 32-byte 2012-256 digest, *outLen becomes 32 and the call returns CKR_BUFFER_TOO_SMALL.
    if (!out || *outLen < size) {
        bool query = !out;
        *outLen = size;
        return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // The digest leaves the session before the copy, so the operation ends even if copyOut fails.
    auto d = std::move(s.digest);
    return copyOut(d->final(), out, outLen);
}

}  // namespace

CK_RV digestInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    Session& s = c.session(h);
    require(mech, CKR_ARGUMENTS_BAD);
    require(!s.digest, CKR_OPERATION_ACTIVE);
    require(c.mechanism(s.slot, mech->mechanism).flags & CKF_DIGEST, CKR_MECHANISM_INVALID);
    for (const auto& m : kDigestMechanisms) {
        if (m.mechanism != mech->mechanism) continue;
        // An empty parameter is accepted; otherwise it must match, byte for byte, the OID listed
        // for that mechanism.
        if (mech->ulParameterLen != 0) {
            require(mech->pParameter, CKR_MECHANISM_PARAM_INVALID);
            const auto* p = static_cast<const unsigned char*>(mech->pParameter);
            require(Bytes(p, p + mech->ulParameterLen) == *m.oid, CKR_MECHANISM_PARAM_INVALID);
        }
        s.digest = std::make_unique<crypto::Digest>(m.kind);
        return CKR_OK;
    }
    fail(CKR_MECHANISM_INVALID);
}

CK_RV digest(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen) {
    Session& s = digestSession(c, h);
    require(data || len == 0, CKR_ARGUMENTS_BAD);
    require(outLen, CKR_ARGUMENTS_BAD);
    // The buffer is checked before hashing, so a length query does not feed the data in and the
    // retry hashes it once.
    if (!out || *outLen < s.digest->size()) return finish(s, out, outLen);
    s.digest->update(data, len);
    return finish(s, out, outLen);
}

CK_RV digestUpdate(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    Session& s = digestSession(c, h);
    require(data || len == 0, CKR_ARGUMENTS_BAD);
    s.digest->update(data, len);
    return CKR_OK;
}

CK_RV digestFinal(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return finish(digestSession(c, h), out, outLen);
}

}  // namespace softtoken
