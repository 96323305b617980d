// Attribute readers, template builders and the key attribute accessors.

#include "libp11-int.h"

namespace {

// One C_GetAttributeValue on a function list and session; the length is
// written back on success, and the value buffer (if any) is zeroed first. A
// value read into a buffer must fit it (Pkcs11::checkValue); a length query
// (no buffer) is answered as the module gives it. Queues nothing.
CK_RV readAttribute(CK_FUNCTION_LIST_PTR funcs, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG* size) {
    pkcs11_clear_output(value, *size);
    CK_ATTRIBUTE templ = {type, value, *size};
    CK_RV rv = funcs->C_GetAttributeValue(session, object, &templ, 1);
    if (value != nullptr) rv = Pkcs11::checkValue(rv, templ.ulValueLen, *size);
    if (rv == CKR_OK) *size = templ.ulValueLen;
    return rv;
}

// readAttribute, with a failure queued under function 26 with the mapped result.
int getAttribute(CK_FUNCTION_LIST_PTR funcs, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG* size) {
    CK_RV rv = readAttribute(funcs, session, object, type, value, size);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_GET_ATTR, rv);
        return -1;
    }
    return 0;
}

int tokenAttribute(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                   CK_ULONG* size) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    return getAttribute(SLOT_FUNCS(slot), PRIVSLOT(slot)->session, object, type, value, size);
}

// The answers that say the value is not there to be read as asked, whatever
// the device does: the object has no such attribute, keeps it secret
// (sensitive), or holds a value longer than the room given. Any other failure
// (a device error, a token removed, a session gone) says nothing about the
// object.
bool valueUnavailable(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL;
}

// What one read's result says of the value: read; gone with its object (the
// token no longer holds it); unavailable, when the caller reads an attribute
// the object may lack; or a failure, queued under function 26.
AttrRead judgeRead(CK_RV rv, bool mayLack) {
    if (rv == CKR_OK) return AttrRead::Read;
    if (rv == CKR_OBJECT_HANDLE_INVALID) return AttrRead::Gone;
    if (mayLack && valueUnavailable(rv)) return AttrRead::Unavailable;
    P11err_rv(PKCS11_F_GET_ATTR, rv);
    return AttrRead::Failed;
}

// Reads a big number through a 1024-byte buffer (the reader refused a length
// beyond it, and an unavailable one with reason 18); a conversion failure
// gives -1 without a queued error.
int toBignum(int status, const unsigned char* buf, CK_ULONG size, BIGNUM** bn) {
    if (status != 0) return -1;
    BIGNUM* r = BN_bin2bn(buf, static_cast<int>(size), *bn);
    if (r == nullptr) return -1;
    *bn = r;
    return 0;
}

// An empty value is passed as no buffer: OpenSSL's copy of zero bytes fails
// and would leave an allocation error on the queue. A copy that cannot be
// made leaves the entry empty and fails; what the allocator queued is dropped,
// so that the caller's report of the failure comes first.
int setValue(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const void* data, size_t size) {
    attr->type = type;
    attr->pValue = size != 0 ? Openssl::quietly([&] { return OPENSSL_memdup(data, size); }) : nullptr;
    attr->ulValueLen = attr->pValue != nullptr ? size : 0;
    return size != 0 && attr->pValue == nullptr ? -1 : 0;
}

}  // namespace

int pkcs11_getattr_var(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                       size_t* size) {
    CK_ULONG len = *size;
    if (tokenAttribute(token, object, type, value, &len) != 0) return -1;
    *size = len;
    return 0;
}

int pkcs11_getattr(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                   size_t size) {
    CK_ULONG len = size;
    return tokenAttribute(token, object, type, value, &len);
}

AttrRead pkcs11_getattr_opt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                            size_t* size) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    CK_ULONG len = *size;
    CK_RV rv = readAttribute(SLOT_FUNCS(slot), PRIVSLOT(slot)->session, object, type, value, &len);
    // A length query answered with "unavailable" gave no value either.
    if (rv == CKR_OK && value == nullptr && len == CK_UNAVAILABLE_INFORMATION)
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    const AttrRead read = judgeRead(rv, true);
    if (read == AttrRead::Read) *size = len;
    return read;
}

AttrRead pkcs11_getattr_req(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                            size_t* size) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    CK_ULONG len = *size;
    const AttrRead read =
        judgeRead(readAttribute(SLOT_FUNCS(slot), PRIVSLOT(slot)->session, object, type, value, &len), false);
    if (read == AttrRead::Read) *size = len;
    return read;
}

AttrRead pkcs11_getattr_alloc(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                              unsigned char** value, size_t* size) {
    *value = nullptr;
    *size = 0;
    size_t len = 0;
    const AttrRead known = pkcs11_getattr_opt(token, object, type, nullptr, &len);
    if (known != AttrRead::Read || len == 0) return known;
    auto* buf = static_cast<unsigned char*>(Openssl::quietly([&] { return OPENSSL_malloc(len); }));
    if (buf == nullptr) {
        P11err(PKCS11_F_GET_ATTR, PKCS11_MEM_ERROR);
        return AttrRead::Failed;
    }
    // The module gave the length: a value it cannot give now is its failure,
    // unless the object went in between.
    const AttrRead read = pkcs11_getattr_req(token, object, type, buf, &len);
    if (read != AttrRead::Read) {
        OPENSSL_free(buf);
        return read;
    }
    *value = buf;
    *size = len;
    return AttrRead::Read;
}

AttrRead pkcs11_getattr_text(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                             char** text) {
    *text = nullptr;
    // One byte beyond the longest text keeps a NUL after a full-length value.
    constexpr size_t kTextMax = 255;
    char buf[kTextMax + 1] = {};
    size_t len = kTextMax;
    const AttrRead read = pkcs11_getattr_opt(token, object, type, buf, &len);
    if (read != AttrRead::Read) return read;
    *text = Openssl::quietly([&] { return OPENSSL_strdup(buf); });
    if (*text == nullptr) {
        P11err(PKCS11_F_GET_ATTR, PKCS11_MEM_ERROR);
        return AttrRead::Failed;
    }
    return AttrRead::Read;
}

int pkcs11_getattr_bn(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, BIGNUM** bn) {
    unsigned char buf[1024];
    CK_ULONG size = sizeof buf;
    int status = tokenAttribute(token, object, type, buf, &size);
    return toBignum(status, buf, size, bn);
}

int pkcs11_getattr2(const kl_ge_key_data* kd, CK_ATTRIBUTE_TYPE type, void* value, size_t* size) {
    CK_ULONG len = *size;
    if (getAttribute(kd->session->funcs, kd->session->session, kd->object, type, value, &len) != 0) return -1;
    *size = len;
    return 0;
}

int pkcs11_getattr2_bn(const kl_ge_key_data* kd, CK_ATTRIBUTE_TYPE type, BIGNUM** bn) {
    unsigned char buf[1024];
    CK_ULONG size = sizeof buf;
    int status = getAttribute(kd->session->funcs, kd->session->session, kd->object, type, buf, &size);
    return toBignum(status, buf, size, bn);
}

int pkcs11_addattr(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const void* data, size_t size) {
    return setValue(attr, type, data, size);
}

int pkcs11_addattr_ulong(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return setValue(attr, type, &value, sizeof value);
}

int pkcs11_addattr_bool(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int value) {
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return setValue(attr, type, &b, sizeof b);
}

int pkcs11_addattr_s(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const char* s) {
    return setValue(attr, type, s, s != nullptr ? std::strlen(s) : 0);
}

int pkcs11_addattr_obj(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int (*enc)(void*, unsigned char**),
                       void* obj) {
    attr->type = type;
    attr->pValue = nullptr;
    attr->ulValueLen = 0;
    // The encoder runs twice: once for the length, once to encode.
    int n = enc(obj, nullptr);
    if (n <= 0) return -1;
    auto* buf = static_cast<unsigned char*>(Openssl::quietly([&] { return OPENSSL_malloc(n); }));
    if (buf == nullptr) return -1;
    unsigned char* p = buf;
    if (enc(obj, &p) != n) {
        OPENSSL_free(buf);
        return -1;
    }
    attr->pValue = buf;
    attr->ulValueLen = n;
    return 0;
}

void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i) {
        OPENSSL_free(attrs[i].pValue);
        attrs[i].pValue = nullptr;
    }
}

extern "C" {

int PKCS11_get_key_attr_value(PKCS11_KEY* key, unsigned long type, void* value, unsigned long* len) {
    CK_ULONG size = *len;
    if (tokenAttribute(KEY2TOKEN(key), PRIVKEY(key)->object, type, value, &size) != 0) return -1;
    *len = size;
    return 0;
}

int PKCS11_set_key_attr_value(PKCS11_KEY* key, unsigned long type, void* value, unsigned long len) {
    PKCS11_SLOT* slot = KEY2SLOT(key);
    CK_ATTRIBUTE templ = {type, value, len};
    CK_RV rv =
        SLOT_FUNCS(slot)->C_SetAttributeValue(PRIVSLOT(slot)->session, PRIVKEY(key)->object, &templ, 1);
    if (rv != CKR_OK) {
        // The token may have changed the value all the same (its answer was
        // lost), or no longer hold the key: the cache is read again.
        pkcs11_reread_keys(KEY2TOKEN(key));
        P11err_rv(PKCS11_F_SET_ATTR, rv);
        return -1;
    }
    if (type != CKA_LABEL && type != CKA_SUBJECT && type != CKA_ID) return 0;
    // Keep the cached copy equal to the bytes written; one extra NUL keeps a
    // text without its terminator safe to read. The token holds the value
    // from here on: without memory for the copy, the cache is read again.
    auto* copy = static_cast<unsigned char*>(Openssl::quietly([&] { return pkcs11_malloc(len + 1); }));
    if (copy == nullptr) {
        pkcs11_reread_keys(KEY2TOKEN(key));
        return 0;
    }
    if (len != 0) std::memcpy(copy, value, len);
    if (type == CKA_LABEL) {
        OPENSSL_free(key->label);
        key->label = reinterpret_cast<char*>(copy);
    } else if (type == CKA_SUBJECT) {
        OPENSSL_free(key->subject);
        key->subject = reinterpret_cast<char*>(copy);
    } else {
        OPENSSL_free(key->id);
        key->id = copy;
        key->id_len = len;
    }
    return 0;
}

}  // extern "C"
