// Object store of the token: attribute handling, visibility rules and the
// object functions (create, destroy, find, get and set attributes).
#pragma once

#include "process.h"

namespace softtoken {

// Internal attribute holding an RSA private key's DER; never shown through PKCS#11.
constexpr CK_ATTRIBUTE_TYPE kAttrRsaPrivateDer = 0x8F500001UL;

std::optional<Bytes> findAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type);
CK_ULONG ulongAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback);
bool boolAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type, bool fallback);
Bytes bytesAttr(const AttributeMap& a, CK_ATTRIBUTE_TYPE type);

// A template as a map; checks the lengths of numeric and boolean attributes.
AttributeMap templateMap(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);

struct ObjectRef {
    AttributeMap* attrs;
    CK_OBJECT_HANDLE handle;
    bool onToken;
};

// An object the session may see (private objects only with the user logged in).
ObjectRef lookupObject(Ctx& c, const Session& s, CK_OBJECT_HANDLE handle);
// Stores a new object on the token or in the session (by CKA_TOKEN), after
// filling the defaults and checking the session's rights.
CK_OBJECT_HANDLE addObject(Ctx& c, CK_SESSION_HANDLE h, AttributeMap attrs);

CK_RV createObject(Ctx& c, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR out);
CK_RV destroyObject(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj);
CK_RV getAttributeValue(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV setAttributeValue(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV findObjectsInit(Ctx& c, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV findObjects(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR found);
CK_RV findObjectsFinal(Ctx& c, CK_SESSION_HANDLE h);

}  // namespace softtoken
