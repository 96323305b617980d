// Key-pair generation: GOST R 34.10-2001 / 2012 (256 and 512 bits) and RSA.
#include "gost_params.h"
#include "handlers.h"

namespace softtoken {

namespace {

// The caller's public and private templates; the generators check them, write the generated
// attributes into them, and generateKeyPair stores each as one object.
struct Templates {
    AttributeMap pub;
    AttributeMap priv;
};

// Attribute from either template (the public one first).
std::optional<Bytes> either(const Templates& t, CK_ATTRIBUTE_TYPE type) {
    if (auto v = findAttr(t.pub, type)) return v;
    return findAttr(t.priv, type);
}

void checkClassAndType(const Templates& t, CK_KEY_TYPE keyType) {
    // A template without CKA_CLASS or CKA_KEY_TYPE passes, since the fallback equals the expected
    // value; only an explicit other value fails.
    require(ulongAttr(t.pub, CKA_CLASS, CKO_PUBLIC_KEY) == CKO_PUBLIC_KEY, CKR_TEMPLATE_INCONSISTENT);
    require(ulongAttr(t.priv, CKA_CLASS, CKO_PRIVATE_KEY) == CKO_PRIVATE_KEY, CKR_TEMPLATE_INCONSISTENT);
    require(ulongAttr(t.pub, CKA_KEY_TYPE, keyType) == keyType, CKR_TEMPLATE_INCONSISTENT);
    require(ulongAttr(t.priv, CKA_KEY_TYPE, keyType) == keyType, CKR_TEMPLATE_INCONSISTENT);
}

// Attributes every generated pair carries; private keys never leave the token.
void markGenerated(Templates& t, CK_KEY_TYPE keyType, CK_MECHANISM_TYPE mech) {
    // Assignments override the templates, so a caller cannot, for example, make a generated
    // private key extractable; the emplace calls below only fill CKA_PRIVATE, CKA_SIGN and
    // CKA_VERIFY when the caller left them out.
    t.pub[CKA_CLASS] = ulongBytes(CKO_PUBLIC_KEY);
    t.priv[CKA_CLASS] = ulongBytes(CKO_PRIVATE_KEY);
    for (AttributeMap* a : {&t.pub, &t.priv}) {
        (*a)[CKA_KEY_TYPE] = ulongBytes(keyType);
        (*a)[CKA_LOCAL] = boolBytes(true);
        (*a)[CKA_KEY_GEN_MECHANISM] = ulongBytes(mech);
    }
    t.priv[CKA_SENSITIVE] = boolBytes(true);
    t.priv[CKA_EXTRACTABLE] = boolBytes(false);
    t.priv[CKA_ALWAYS_SENSITIVE] = boolBytes(true);
    t.priv[CKA_NEVER_EXTRACTABLE] = boolBytes(true);
    t.priv.emplace(CKA_PRIVATE, boolBytes(true));
    t.priv.emplace(CKA_SIGN, boolBytes(true));
    t.pub.emplace(CKA_PRIVATE, boolBytes(false));
    t.pub.emplace(CKA_VERIFY, boolBytes(true));
}

void generateGost(Templates& t, CK_MECHANISM_TYPE mech) {
    bool big = mech == CKM_KL_GOSTR3410_512_KEY_PAIR_GEN;
    CK_KEY_TYPE keyType = big ? CKK_KL_GOSTR3410_512 : CKK_GOSTR3410;
    checkClassAndType(t, keyType);
    Bytes params = either(t, CKA_GOSTR3410_PARAMS).value_or(Bytes());
    // An absent or empty CKA_GOSTR3410_PARAMS picks an entry of gostParamSets() by position, so
    // that list's order decides the default.
    if (params.empty()) params = big ? gostParamSets()[5].oid : gostParamSets()[0].oid;  // parameter set A
    const GostParamSet* set = findParamSet(params);
    // The OID must name a known set of the mechanism's size: a 512-bit set with
    // CKM_GOSTR3410_KEY_PAIR_GEN fails.
    require(set && set->bits == (big ? 512u : 256u), CKR_ATTRIBUTE_VALUE_INVALID);
    // Unlike the key parameters, an empty digest OID is not replaced by the default. 512-bit keys
    // accept only the 2012 512-bit digest; 256-bit keys the 94 or the 2012 256-bit one.
    Bytes hash = either(t, CKA_GOSTR3411_PARAMS).value_or(big ? kOidHash12_512 : kOidHash94);
    require(big ? hash == kOidHash12_512 : (hash == kOidHash94 || hash == kOidHash12_256),
            CKR_ATTRIBUTE_VALUE_INVALID);
    crypto::GostKeyPair pair = crypto::gostGenerate(gostKindOf(keyType, hash), params);
    markGenerated(t, keyType, mech);
    for (AttributeMap* a : {&t.pub, &t.priv}) {
        (*a)[CKA_GOSTR3410_PARAMS] = params;
        (*a)[CKA_GOSTR3411_PARAMS] = hash;
    }
    t.pub[CKA_VALUE] = pair.publicValue;
    t.priv[CKA_VALUE] = pair.privateValue;
}

Bytes stripLeadingZeros(Bytes b) {
    // Keeps at least one byte: {0, 0, 1, 0, 1} becomes {1, 0, 1} and {0} stays {0}.
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + i, b.end());
}

void generateRsa(Templates& t, const MechanismEntry& m) {
    checkClassAndType(t, CKK_RSA);
    require(t.pub.count(CKA_MODULUS_BITS), CKR_TEMPLATE_INCOMPLETE);
    CK_ULONG bits = ulongAttr(t.pub, CKA_MODULUS_BITS, 0);
    require(bits >= m.minKeySize && bits <= m.maxKeySize, CKR_KEY_SIZE_RANGE);
    // A given exponent must be 65537 (bytes 01 00 01), leading zero bytes allowed; rsaGenerate
    // takes no exponent, so any other value is refused.
    if (auto e = findAttr(t.pub, CKA_PUBLIC_EXPONENT))
        require(stripLeadingZeros(*e) == Bytes({1, 0, 1}), CKR_TEMPLATE_INCONSISTENT);
    crypto::RsaKeyPair pair = crypto::rsaGenerate(bits);
    markGenerated(t, CKK_RSA, CKM_RSA_PKCS_KEY_PAIR_GEN);
    for (AttributeMap* a : {&t.pub, &t.priv}) {
        (*a)[CKA_MODULUS] = pair.modulus;
        (*a)[CKA_PUBLIC_EXPONENT] = pair.publicExponent;
    }
    t.pub[CKA_MODULUS_BITS] = ulongBytes(bits);
    // The private components exist only in this hidden attribute, which objects.cpp never returns.
    t.priv[kAttrRsaPrivateDer] = pair.privateDer;
}

}  // namespace

CK_RV generateKeyPair(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    Session& s = c.session(h);
    require(mech && pub && priv, CKR_ARGUMENTS_BAD);
    const MechanismEntry& m = c.mechanism(s.slot, mech->mechanism);
    require(m.flags & CKF_GENERATE_KEY_PAIR, CKR_MECHANISM_INVALID);
    // Templates are parsed before the login check, so a malformed template reports its own error
    // even without a login.
    Templates t{templateMap(pubTmpl, pubCount), templateMap(privTmpl, privCount)};
    require(c.userLoggedIn(s.slot), CKR_USER_NOT_LOGGED_IN);
    // A token object in either template requires a read-write session, checked before any key is
    // generated.
    bool onToken = boolAttr(t.pub, CKA_TOKEN, false) || boolAttr(t.priv, CKA_TOKEN, false);
    require(!onToken || (s.flags & CKF_RW_SESSION), CKR_SESSION_READ_ONLY);
    switch (mech->mechanism) {
        case CKM_GOSTR3410_KEY_PAIR_GEN:
        case CKM_KL_GOSTR3410_512_KEY_PAIR_GEN:
            generateGost(t, mech->mechanism);
            break;
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
            generateRsa(t, m);
            break;
        default:
            fail(CKR_MECHANISM_INVALID);
    }
    *pub = addObject(c, h, std::move(t.pub));
    *priv = addObject(c, h, std::move(t.priv));
    return CKR_OK;
}

}  // namespace softtoken
