// Key agreement (VKO GOST R 34.10-2001 / 2012), the key-transport KDF and the
// GOST 28147-89 key unwrap.
#include "gost_params.h"
#include "handlers.h"

#include <algorithm>
#include <cstring>

namespace softtoken {

namespace {

// Derives GOST 28147-89 secret keys on the token in two ways. deriveKey runs VKO agreement between
// a stored GOST R 34.10 private key and a peer public value, and can pass the result through the
// diversifying KDF. unwrapKey decrypts a 36-byte wrapped key with a stored GOST 28147-89 key.
// Mechanism parameters are parsed into a VkoRequest holding the KDF id, the peer public value and
// an 8-byte UKM: the 2001 mechanism uses the fixed structure and the 2012 mechanism a packed byte
// layout. Both paths find their key through keyFor and end in storeSecretKey, which sets the new
// object's class, type, value and length.
struct VkoRequest {
    CK_ULONG kdf;
    Bytes peerPublic;
    Bytes ukm;
};

// Accepts only a parameter block exactly the size of the fixed structure, with a 64-byte public
// value and an 8-byte UKM; anything else ends the call with CKR_MECHANISM_PARAM_INVALID.
VkoRequest parse2001(const CK_MECHANISM& mech) {
    require(mech.pParameter && mech.ulParameterLen == sizeof(CK_GOSTR3410_DERIVE_PARAMS),
            CKR_MECHANISM_PARAM_INVALID);
    const auto* p = static_cast<const CK_GOSTR3410_DERIVE_PARAMS*>(mech.pParameter);
    require(p->pPublicData && p->ulPublicDataLen == 64, CKR_MECHANISM_PARAM_INVALID);
    require(p->pUKM && p->ulUKMLen == 8, CKR_MECHANISM_PARAM_INVALID);
    return {p->kdf, Bytes(p->pPublicData, p->pPublicData + 64), Bytes(p->pUKM, p->pUKM + 8)};
}

// Takes the lowest byte first, so bytes 40 00 00 00 give 64. The top byte is cast to uint32_t
// before the 24-bit shift, so a high bit is not shifted through a signed int.
uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// kdf @0, L @4, public value @8, UKM length @8+L, UKM @12+L; all integers 4 bytes little-endian.
VkoRequest parse2012(const CK_MECHANISM& mech, size_t publicLen) {
    const auto* p = static_cast<const unsigned char*>(mech.pParameter);
    // The total length is checked before any word is read, so every offset used below stays inside
    // the caller's buffer. For a 256-bit key L is 64, which puts the UKM length word at 72 and the
    // UKM at bytes 76 to 84.
    require(p && mech.ulParameterLen == KL_VKO12_PARAM_SIZE(publicLen, 8), CKR_MECHANISM_PARAM_INVALID);
    // The declared public length must equal the one the key type implies: 64 bytes for 256 bits or
    // 128 for 512.
    require(le32(p + KL_VKO12_PARAM_LEN_OFFSET) == publicLen, CKR_MECHANISM_PARAM_INVALID);
    const unsigned char* pub = p + KL_VKO12_PARAM_PUB_OFFSET;
    require(le32(pub + publicLen) == 8, CKR_MECHANISM_PARAM_INVALID);
    return {le32(p + KL_VKO12_PARAM_KDF_OFFSET), Bytes(pub, pub + publicLen),
            Bytes(pub + publicLen + 4, pub + publicLen + 12)};
}

// Any lookup failure becomes CKR_KEY_HANDLE_INVALID. An object with no CKA_CLASS reads as ~0, so
// it never matches the wanted class. The returned reference points into the stored object's
// attributes.
const AttributeMap& keyFor(Ctx& c, const Session& s, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls) {
    const AttributeMap* a = nullptr;
    try {
        a = lookupObject(c, s, handle).attrs;
    } catch (const RvError&) {
        fail(CKR_KEY_HANDLE_INVALID);
    }
    require(ulongAttr(*a, CKA_CLASS, ~0UL) == cls, CKR_KEY_TYPE_INCONSISTENT);
    return *a;
}

// A new GOST 28147-89 secret key with the caller's template and the given value.
CK_OBJECT_HANDLE storeSecretKey(Ctx& c, CK_SESSION_HANDLE h, AttributeMap tmpl, const Bytes& value) {
    // A template may leave out class and key type, because the defaults pass. It may not name
    // different ones or supply its own CKA_VALUE.
    require(ulongAttr(tmpl, CKA_CLASS, CKO_SECRET_KEY) == CKO_SECRET_KEY, CKR_TEMPLATE_INCONSISTENT);
    require(ulongAttr(tmpl, CKA_KEY_TYPE, CKK_GOST28147) == CKK_GOST28147, CKR_TEMPLATE_INCONSISTENT);
    require(!tmpl.count(CKA_VALUE), CKR_TEMPLATE_INCONSISTENT);
    tmpl[CKA_CLASS] = ulongBytes(CKO_SECRET_KEY);
    tmpl[CKA_KEY_TYPE] = ulongBytes(CKK_GOST28147);
    tmpl[CKA_VALUE] = value;
    // The length comes from whatever value the VKO, KDF or unwrap produced.
    tmpl[CKA_VALUE_LEN] = ulongBytes(value.size());
    return addObject(c, h, std::move(tmpl));
}

}  // namespace

CK_RV deriveKey(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base,
                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    Session& s = c.session(h);
    require(mech && out, CKR_ARGUMENTS_BAD);
    // The slot's mechanism table must allow derivation before the mechanism is narrowed to the two
    // VKO variants.
    require(c.mechanism(s.slot, mech->mechanism).flags & CKF_DERIVE, CKR_MECHANISM_INVALID);
    require(mech->mechanism == CKM_GOSTR3410_DERIVE || mech->mechanism == CKM_KL_GOSTR3410_12_DERIVE,
            CKR_MECHANISM_INVALID);
    AttributeMap attrs = templateMap(tmpl, count);
    // The template is parsed before the login check, so a malformed template is reported even when
    // no user is logged in.
    require(c.userLoggedIn(s.slot), CKR_USER_NOT_LOGGED_IN);
    const AttributeMap& key = keyFor(c, s, base, CKO_PRIVATE_KEY);
    CK_KEY_TYPE type = ulongAttr(key, CKA_KEY_TYPE, 0);
    require(type == CKK_GOSTR3410 || type == CKK_KL_GOSTR3410_512, CKR_KEY_TYPE_INCONSISTENT);
    require(boolAttr(key, CKA_DERIVE, false), CKR_KEY_FUNCTION_NOT_PERMITTED);

    crypto::GostKind kind;
    VkoRequest req;
    if (mech->mechanism == CKM_GOSTR3410_DERIVE) {
        // The 2001 mechanism accepts only a 2001 key. The 2012 mechanism picks 256 or 512 bits
        // from the key type, which fixes the expected public length.
        require(type == CKK_GOSTR3410, CKR_KEY_TYPE_INCONSISTENT);
        kind = crypto::GostKind::G2001;
        req = parse2001(*mech);
    } else {
        kind = type == CKK_KL_GOSTR3410_512 ? crypto::GostKind::G2012_512 : crypto::GostKind::G2012_256;
        req = parse2012(*mech, kind == crypto::GostKind::G2012_512 ? 128 : 64);
    }
    // Only the null KDF and the diversifying KDF pass, and a UKM made entirely of zero bytes is
    // refused.
    require(req.kdf == CKD_NULL || req.kdf == CKD_KL_CPDIVERSIFY_KDF, CKR_MECHANISM_PARAM_INVALID);
    require(std::any_of(req.ukm.begin(), req.ukm.end(), [](unsigned char b) { return b != 0; }),
            CKR_MECHANISM_PARAM_INVALID);
    Bytes value = crypto::gostVko(kind, bytesAttr(key, CKA_GOSTR3410_PARAMS), bytesAttr(key, CKA_VALUE),
                                  req.peerPublic, req.ukm);
    // The diversifying KDF takes its parameter set from the caller's template, not from the base
    // key.
    if (req.kdf == CKD_KL_CPDIVERSIFY_KDF)
        value = crypto::kekDiversify(value, req.ukm, bytesAttr(attrs, CKA_GOST28147_PARAMS));
    *out = storeSecretKey(c, h, std::move(attrs), value);
    return CKR_OK;
}

CK_RV unwrapKey(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE unwrapping,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR out) {
    Session& s = c.session(h);
    require(mech && out && (wrapped || wrappedLen == 0), CKR_ARGUMENTS_BAD);
    require(c.mechanism(s.slot, mech->mechanism).flags & CKF_UNWRAP, CKR_MECHANISM_INVALID);
    require(mech->mechanism == CKM_GOST28147_KEY_WRAP, CKR_MECHANISM_INVALID);
    // The mechanism parameter is taken as the 8-byte UKM for the unwrap.
    require(mech->pParameter && mech->ulParameterLen == 8, CKR_MECHANISM_PARAM_INVALID);
    AttributeMap attrs = templateMap(tmpl, count);
    const AttributeMap& kek = keyFor(c, s, unwrapping, CKO_SECRET_KEY);
    require(ulongAttr(kek, CKA_KEY_TYPE, 0) == CKK_GOST28147, CKR_KEY_TYPE_INCONSISTENT);
    // A key without CKA_UNWRAP counts as allowed; only an explicit false refuses it.
    require(boolAttr(kek, CKA_UNWRAP, true), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The length is checked after the key, so key errors are reported before a wrong wrapped
    // length.
    require(wrappedLen == 36, CKR_WRAPPED_KEY_LEN_RANGE);
    const auto* ukm = static_cast<const unsigned char*>(mech->pParameter);
    Bytes value =
        crypto::gost28147Unwrap(bytesAttr(kek, CKA_VALUE), Bytes(ukm, ukm + 8),
                                Bytes(wrapped, wrapped + wrappedLen), bytesAttr(kek, CKA_GOST28147_PARAMS));
    *out = storeSecretKey(c, h, std::move(attrs), value);
    return CKR_OK;
}

}  // namespace softtoken
