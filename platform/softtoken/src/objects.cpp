/*
 * Keeps each PKCS#11 object as an attribute map, either in the slot's token object list (shared
 * state, followed by c.changed()) or in this process's session object list tagged with its slot
 * and session. Caller templates become maps through templateMap, which checks value sizes;
 * addObject fills class-dependent defaults, checks the session's rights and assigns a handle.
 * Lookups and searches hide private objects until the user logs in, and getAttributeValue
 * withholds the hidden RSA DER and secret key parts. A search takes three calls: findObjectsInit
 * snapshots the matching handles into the session, findObjects pages through them, and
 * findObjectsFinal ends it.
 */
#include "objects.h"

#include <algorithm>
#include <cstring>

namespace softtoken {

namespace {

// Attributes whose value is a CK_ULONG or a CK_BBOOL: templates must give the exact size.
const CK_ATTRIBUTE_TYPE kUlongAttrs[] = {
    CKA_CLASS,        CKA_KEY_TYPE,          CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY,
    CKA_MODULUS_BITS, CKA_KEY_GEN_MECHANISM, CKA_VALUE_LEN};
// Boolean attributes must be exactly one byte in a template; boolAttr reads only that first byte.
const CK_ATTRIBUTE_TYPE kBoolAttrs[] = {CKA_TOKEN,
                                        CKA_PRIVATE,
                                        CKA_MODIFIABLE,
                                        CKA_TRUSTED,
                                        CKA_SENSITIVE,
                                        CKA_EXTRACTABLE,
                                        CKA_DERIVE,
                                        CKA_SIGN,
                                        CKA_VERIFY,
                                        CKA_ENCRYPT,
                                        CKA_DECRYPT,
                                        CKA_WRAP,
                                        CKA_UNWRAP,
                                        CKA_LOCAL,
                                        CKA_ALWAYS_SENSITIVE,
                                        CKA_NEVER_EXTRACTABLE,
                                        CKA_SIGN_RECOVER,
                                        CKA_VERIFY_RECOVER,
                                        CKA_ALWAYS_AUTHENTICATE,
                                        CKA_KL_NEED_PIN,
                                        CKA_KL_NEED_CONFIRM,
                                        CKA_KL_JOURNAL};
// Attributes fixed once the object exists.
const CK_ATTRIBUTE_TYPE kReadOnlyAttrs[] = {
    CKA_CLASS,           CKA_KEY_TYPE,         CKA_CERTIFICATE_TYPE,  CKA_TOKEN,         CKA_PRIVATE,
    CKA_LOCAL,           CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_MODULUS,       CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT, CKA_GOSTR3410_PARAMS, CKA_KEY_GEN_MECHANISM, kAttrRsaPrivateDer};

template <size_t N>
bool listed(const CK_ATTRIBUTE_TYPE (&list)[N], CK_ATTRIBUTE_TYPE t) {
    return std::find(std::begin(list), std::end(list), t) != std::end(list);
}

// Only the RSA private DER is hidden: templates may not set it, searches on it match nothing, and
// reads report CKR_ATTRIBUTE_TYPE_INVALID.
bool isHidden(CK_ATTRIBUTE_TYPE t) {
    return t == kAttrRsaPrivateDer;
}

// The private components of an RSA private key.
const CK_ATTRIBUTE_TYPE kRsaPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                              CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// Whether the object is a key holding t as a secret part: CKA_VALUE of a secret
// or GOST private key, a private component of an RSA key. A generated RSA key
// holds its components inside its private DER rather than as attributes.
bool holdsSecretPart(const AttributeMap& a, CK_ATTRIBUTE_TYPE t) {
    // A missing class reads as ~0UL, which is no key class, so objects without one hold no secret
    // part.
    CK_ULONG cls = ulongAttr(a, CKA_CLASS, ~0UL);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return false;
    bool rsaPart = listed(kRsaPrivateParts, t);
    if (t != CKA_VALUE && !rsaPart) return false;
    // For example, CKA_PRIME_1 of a generated RSA private key counts as held through its DER even
    // though no such attribute is stored.
    return a.count(t) || (rsaPart && a.count(kAttrRsaPrivateDer));
}

// Secret parts are readable only from extractable, non-sensitive keys; the others
// answer CKR_ATTRIBUTE_SENSITIVE whether or not their value is stored as such.
bool isSensitivePart(const AttributeMap& a, CK_ATTRIBUTE_TYPE t) {
    // Missing flags read as not sensitive and extractable, though fillDefaults normally stores
    // both for private and secret keys.
    return holdsSecretPart(a, t) &&
           (boolAttr(a, CKA_SENSITIVE, false) || !boolAttr(a, CKA_EXTRACTABLE, true));
}

// emplace never replaces, so any value from the template or from markGenerated wins over the
// default.
void setDefault(AttributeMap& a, CK_ATTRIBUTE_TYPE t, const Bytes& v) {
    a.emplace(t, v);
}

void fillDefaults(AttributeMap& a) {
    // An object without CKA_CLASS gets the defaults of a data object; the class itself is not
    // stored.
    CK_ULONG cls = ulongAttr(a, CKA_CLASS, CKO_DATA);
    setDefault(a, CKA_TOKEN, boolBytes(false));
    // Private and secret keys default to private, so storing one needs a logged-in user unless the
    // template says otherwise.
    setDefault(a, CKA_PRIVATE, boolBytes(cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY));
    setDefault(a, CKA_MODIFIABLE, boolBytes(true));
    setDefault(a, CKA_LABEL, {});
    if (cls == CKO_CERTIFICATE) {
        setDefault(a, CKA_TRUSTED, boolBytes(false));
        setDefault(a, CKA_CERTIFICATE_CATEGORY, ulongBytes(0));
        setDefault(a, CKA_ID, {});
        setDefault(a, CKA_SUBJECT, {});
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
        setDefault(a, CKA_ID, {});
        setDefault(a, CKA_LOCAL, boolBytes(false));
        setDefault(a, CKA_DERIVE, boolBytes(false));
    }
    if (cls == CKO_PUBLIC_KEY)
        for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
            setDefault(a, t, boolBytes(false));
    if (cls == CKO_PRIVATE_KEY)
        for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                                    CKA_ALWAYS_AUTHENTICATE, CKA_KL_NEED_PIN, CKA_KL_NEED_CONFIRM})
            setDefault(a, t, boolBytes(false));
    // Every key pair of the vendor's tokens carries its PIN, confirmation and journal bytes.
    if (cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY) setDefault(a, CKA_KL_JOURNAL, boolBytes(false));
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
        setDefault(a, CKA_SENSITIVE, boolBytes(false));
        setDefault(a, CKA_EXTRACTABLE, boolBytes(true));
    }
}

// Every template attribute must be present with a byte-identical value, so an empty template
// matches everything and a CK_ULONG given with another size never matches.
bool matches(const AttributeMap& obj, const AttributeMap& tmpl) {
    for (const auto& [t, v] : tmpl) {
        if (isHidden(t)) return false;
        auto it = obj.find(t);
        if (it == obj.end() || it->second != v) return false;
    }
    return true;
}

// Public objects are visible to any session; private ones only while the user is logged in on that
// slot.
bool visible(Ctx& c, CK_SLOT_ID slot, const AttributeMap& a) {
    return !boolAttr(a, CKA_PRIVATE, false) || c.userLoggedIn(slot);
}

}  // namespace

std::optional<Bytes> findAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type) {
    auto it = a.find(type);
    if (it == a.end()) return std::nullopt;
    return it->second;
}

// A stored value of the wrong size yields the fallback rather than an error.
CK_ULONG ulongAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) {
    auto it = a.find(type);
    if (it == a.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v;
    memcpy(&v, it->second.data(), sizeof v);
    return v;
}

// An empty value yields the fallback; any nonzero first byte is true.
bool boolAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type, bool fallback) {
    auto it = a.find(type);
    if (it == a.end() || it->second.empty()) return fallback;
    return it->second[0] != 0;
}

// Absent and empty values both come back as an empty vector.
Bytes bytesAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type) {
    auto it = a.find(type);
    return it == a.end() ? Bytes() : it->second;
}

AttributeMap templateMap(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    // A null template is allowed only with a zero count, and a null value only with zero length.
    require(tmpl || count == 0, CKR_ARGUMENTS_BAD);
    AttributeMap m;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        require(a.pValue || a.ulValueLen == 0, CKR_ATTRIBUTE_VALUE_INVALID);
        if (listed(kUlongAttrs, a.type))
            require(a.ulValueLen == sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID);
        if (listed(kBoolAttrs, a.type)) require(a.ulValueLen == 1, CKR_ATTRIBUTE_VALUE_INVALID);
        require(!isHidden(a.type), CKR_ATTRIBUTE_TYPE_INVALID);
        const auto* p = static_cast<const unsigned char*>(a.pValue);
        // If a type appears twice, the later entry wins.
        m[a.type] = Bytes(p, p + a.ulValueLen);
    }
    return m;
}

// Token objects are searched before session objects; an object the session may not see fails
// exactly like a missing handle. Session objects of any session of this process on the same slot
// are found.
ObjectRef lookupObject(Ctx& c, const Session& s, CK_OBJECT_HANDLE handle) {
    for (auto& o : c.st.slots[s.slot].token.objects)
        if (o.handle == handle && visible(c, s.slot, o.attrs)) return {&o.attrs, o.handle, true};
    for (auto& o : c.proc.sessionObjects)
        if (o.obj.handle == handle && o.slot == s.slot && visible(c, s.slot, o.obj.attrs))
            return {&o.obj.attrs, o.obj.handle, false};
    fail(CKR_OBJECT_HANDLE_INVALID);
}

CK_OBJECT_HANDLE addObject(Ctx& c, CK_SESSION_HANDLE h, AttributeMap attrs) {
    Session& s = c.session(h);
    // Defaults come first so that the rights checks below see the filled CKA_TOKEN and
    // CKA_PRIVATE.
    fillDefaults(attrs);
    bool onToken = boolAttr(attrs, CKA_TOKEN, false);
    require(!onToken || (s.flags & CKF_RW_SESSION), CKR_SESSION_READ_ONLY);
    require(!boolAttr(attrs, CKA_PRIVATE, false) || c.userLoggedIn(s.slot), CKR_USER_NOT_LOGGED_IN);
    if (onToken) {
        // Token handles come from the shared counter in c.st, session handles from the process,
        // and c.changed() follows only token changes.
        StoredObject o{c.st.nextHandle++, std::move(attrs)};
        c.st.slots[s.slot].token.objects.push_back(std::move(o));
        c.changed();
        return c.st.slots[s.slot].token.objects.back().handle;
    }
    SessionObject so{{c.proc.newSessionObjectHandle(), std::move(attrs)}, s.slot, h};
    c.proc.sessionObjects.push_back(std::move(so));
    return c.proc.sessionObjects.back().obj.handle;
}

CK_RV createObject(Ctx& c, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR out) {
    require(out, CKR_ARGUMENTS_BAD);
    // Called only so that an invalid session handle throws.
    c.session(h);
    AttributeMap a = templateMap(tmpl, count);
    require(a.count(CKA_CLASS), CKR_TEMPLATE_INCOMPLETE);
    CK_ULONG cls = ulongAttr(a, CKA_CLASS, 0);
    // Certificates need a type and a value, keys a key type; any class other than these and data
    // fails with CKR_ATTRIBUTE_VALUE_INVALID.
    if (cls == CKO_CERTIFICATE)
        require(a.count(CKA_CERTIFICATE_TYPE) && a.count(CKA_VALUE), CKR_TEMPLATE_INCOMPLETE);
    else if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY)
        require(a.count(CKA_KEY_TYPE), CKR_TEMPLATE_INCOMPLETE);
    else
        require(cls == CKO_DATA, CKR_ATTRIBUTE_VALUE_INVALID);
    *out = addObject(c, h, std::move(a));
    return CKR_OK;
}

CK_RV destroyObject(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    Session& s = c.session(h);
    // The lookup applies visibility, so a private object cannot be destroyed before login.
    ObjectRef ref = lookupObject(c, s, obj);
    if (ref.onToken) {
        // Only token objects need a read-write session; session objects can be destroyed from a
        // read-only one.
        require(s.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
        auto& objs = c.st.slots[s.slot].token.objects;
        objs.erase(
            std::remove_if(objs.begin(), objs.end(), [&](const StoredObject& o) { return o.handle == obj; }),
            objs.end());
        c.changed();
    } else {
        auto& objs = c.proc.sessionObjects;
        objs.erase(std::remove_if(objs.begin(), objs.end(),
                                  [&](const SessionObject& o) { return o.obj.handle == obj; }),
                   objs.end());
    }
    return CKR_OK;
}

CK_RV getAttributeValue(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    Session& s = c.session(h);
    require(tmpl || count == 0, CKR_ARGUMENTS_BAD);
    const AttributeMap& a = *lookupObject(c, s, obj).attrs;
    // rv is overwritten by each failure, so the code returned is that of the last failing
    // attribute, while every entry keeps its own ulValueLen.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& t = tmpl[i];
        // Each attribute gets its own answer; the call reports one of the failures.
        auto it = a.find(t.type);
        // Sensitivity is checked before presence, so a generated RSA key's CKA_PRIVATE_EXPONENT
        // answers CKR_ATTRIBUTE_SENSITIVE although it is not stored.
        if (isSensitivePart(a, t.type)) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (it == a.end() || isHidden(t.type)) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!t.pValue) {
            t.ulValueLen = it->second.size();
        } else if (t.ulValueLen < it->second.size()) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!it->second.empty()) memcpy(t.pValue, it->second.data(), it->second.size());
            t.ulValueLen = it->second.size();
        }
    }
    return rv;
}

CK_RV setAttributeValue(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    Session& s = c.session(h);
    ObjectRef ref = lookupObject(c, s, obj);
    // The template is parsed before the rights checks, so a malformed one fails first.
    AttributeMap changes = templateMap(tmpl, count);
    AttributeMap& a = *ref.attrs;
    require(!ref.onToken || (s.flags & CKF_RW_SESSION), CKR_SESSION_READ_ONLY);
    // Objects without CKA_MODIFIABLE count as modifiable.
    require(boolAttr(a, CKA_MODIFIABLE, true), CKR_ATTRIBUTE_READ_ONLY);
    CK_ULONG cls = ulongAttr(a, CKA_CLASS, CKO_DATA);
    bool isKey = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    for (const auto& [t, v] : changes) {
        // Key values never change after creation, and neither do the attributes in kReadOnlyAttrs.
        require(!listed(kReadOnlyAttrs, t) && !(isKey && t == CKA_VALUE), CKR_ATTRIBUTE_READ_ONLY);
        // templateMap guarantees one byte here. CKA_SENSITIVE may only go from false to true and
        // CKA_EXTRACTABLE only from true to false: clearing SENSITIVE on a sensitive key fails.
        if (t == CKA_SENSITIVE) require(v[0] || !boolAttr(a, CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY);
        if (t == CKA_EXTRACTABLE)
            require(!v[0] || boolAttr(a, CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY);
    }
    // All changes are checked before the first write, so a rejected template leaves the object
    // untouched.
    for (auto& [t, v] : changes) a[t] = std::move(v);
    if (ref.onToken) c.changed();
    return CKR_OK;
}

CK_RV findObjectsInit(Ctx& c, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    Session& s = c.session(h);
    // A session runs one search at a time until findObjectsFinal.
    require(!s.find.active, CKR_OPERATION_ACTIVE);
    require(tmpl || count == 0, CKR_ARGUMENTS_BAD);
    AttributeMap want;
    // The search template is built directly, without templateMap's size checks or hidden-attribute
    // rejection; matches then refuses hidden attributes itself.
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
        require(p || tmpl[i].ulValueLen == 0, CKR_ATTRIBUTE_VALUE_INVALID);
        want[tmpl[i].type] = Bytes(p, p + tmpl[i].ulValueLen);
    }
    FindOp op;
    op.active = true;
    // Handles are collected now: objects created later are not found, and objects destroyed
    // meanwhile are still returned.
    for (const auto& o : c.st.slots[s.slot].token.objects)
        if (visible(c, s.slot, o.attrs) && matches(o.attrs, want)) op.handles.push_back(o.handle);
    for (const auto& o : c.proc.sessionObjects)
        if (o.slot == s.slot && visible(c, s.slot, o.obj.attrs) && matches(o.obj.attrs, want))
            op.handles.push_back(o.obj.handle);
    s.find = std::move(op);
    return CKR_OK;
}

CK_RV findObjects(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR found) {
    Session& s = c.session(h);
    require(out && found, CKR_ARGUMENTS_BAD);
    require(s.find.active, CKR_OPERATION_NOT_INITIALIZED);
    CK_ULONG n = 0;
    while (n < max && s.find.pos < s.find.handles.size()) out[n++] = s.find.handles[s.find.pos++];
    *found = n;
    return CKR_OK;
}

CK_RV findObjectsFinal(Ctx& c, CK_SESSION_HANDLE h) {
    Session& s = c.session(h);
    require(s.find.active, CKR_OPERATION_NOT_INITIALIZED);
    s.find = FindOp();
    return CKR_OK;
}

}  // namespace softtoken
