// Certificate objects: the per-token certificate cache with SHA-1
// fingerprints, lookups, storing and deleting.

#include "libp11-int.h"

#include <algorithm>

namespace {

// The 16-bit category of a certificate whose token gives none.
constexpr uint16_t kNoCategory = 0xFFFF;

void destroyCert(PKCS11_CERT* cert) {
    X509_free(cert->x509);
    OPENSSL_free(cert->label);
    OPENSSL_free(cert->id);
    OPENSSL_free(cert->digest);
    if (cert->_private != nullptr) OPENSSL_free(PRIVCERT(cert)->value);
    OPENSSL_free(cert->_private);
    std::memset(cert, 0, sizeof *cert);
}

// What reading a certificate object gave.
enum class CertRead {
    Read,
    Skipped, /* not a certificate the cache can hold: no value, or one that does not parse */
    Gone,    /* an object the token no longer holds */
    Failed,  /* the device or the session failed, or memory ran out: queued */
};

// What an attribute read of a certificate gave, for the record: the object
// is read on, left out, or fails.
CertRead certRead(AttrRead read) {
    switch (read) {
        case AttrRead::Gone:
            return CertRead::Gone;
        case AttrRead::Failed:
            return CertRead::Failed;
        default:
            return CertRead::Read;
    }
}

// Reads one certificate object into rec (destroyed unless it was read). A
// certificate without a label, an id or a category gets none; a read the
// device failed fails the record, so that no certificate is cached without
// what it has. An object the token no longer holds is left out.
CertRead readCert(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, PKCS11_CERT* rec) {
    std::memset(rec, 0, sizeof *rec);
    auto* cpriv = static_cast<PKCS11_cert_private*>(pkcs11_malloc(sizeof(PKCS11_cert_private)));
    if (cpriv == nullptr) return CertRead::Failed;
    cpriv->token = token;
    cpriv->object = object;
    rec->_private = cpriv;
    const CertRead read = [&] {
        const CertRead label = certRead(pkcs11_getattr_text(token, object, CKA_LABEL, &rec->label));
        if (label != CertRead::Read) return label;
        unsigned char* der = nullptr;
        size_t size = 0;
        const AttrRead value = pkcs11_getattr_alloc(token, object, CKA_VALUE, &der, &size);
        if (value != AttrRead::Read)
            return value == AttrRead::Unavailable ? CertRead::Skipped : certRead(value);
        cpriv->value = der;
        cpriv->value_len = size;
        const unsigned char* p = der;
        // A value that does not parse leaves nothing on the queue: the object is left out.
        rec->x509 = Openssl::quietly([&] { return d2i_X509(nullptr, &p, static_cast<long>(size)); });
        if (rec->x509 == nullptr) return CertRead::Skipped;
        rec->digest = static_cast<unsigned char*>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
        if (rec->digest == nullptr || !X509_digest(rec->x509, EVP_sha1(), rec->digest, &rec->digest_len)) {
            P11err(PKCS11_F_CERT_DIGEST, PKCS11_MEM_ERROR);
            return CertRead::Failed;
        }
        size_t idLen = 0;
        const CertRead id = certRead(pkcs11_getattr_alloc(token, object, CKA_ID, &rec->id, &idLen));
        if (id != CertRead::Read) return id;
        rec->id_len = idLen;
        CK_ULONG category = 0;
        size_t categorySize = sizeof category;
        switch (pkcs11_getattr_opt(token, object, CKA_CERTIFICATE_CATEGORY, &category, &categorySize)) {
            case AttrRead::Read:
                rec->category = static_cast<uint16_t>(category);  // the low 16 bits
                break;
            case AttrRead::Unavailable:
                rec->category = kNoCategory;
                break;
            case AttrRead::Gone:
                return CertRead::Gone;
            case AttrRead::Failed:
                return CertRead::Failed;
        }
        return CertRead::Read;
    }();
    if (read != CertRead::Read) destroyCert(rec);
    return read;
}

// Appends a read record to the cache (a cache not loaded starts empty).
int appendCert(PKCS11_TOKEN* token, PKCS11_CERT* rec, PKCS11_CERT** ret) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    int n = tpriv->ncerts < 0 ? 0 : tpriv->ncerts;
    auto* grown = static_cast<PKCS11_CERT*>(OPENSSL_realloc(tpriv->certs, (n + 1) * sizeof(PKCS11_CERT)));
    if (grown == nullptr) {
        destroyCert(rec);
        pkcs11_destroy_certs(token);
        return -1;
    }
    grown[n] = *rec;
    tpriv->certs = grown;
    tpriv->ncerts = n + 1;
    if (ret != nullptr) *ret = &grown[n];
    return 0;
}

int loadCerts(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    tpriv->ncerts = 0;
    if (pkcs11_ensure_session(slot) != 0) {
        pkcs11_destroy_certs(token);
        return -1;
    }
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    CK_RV rv = pkcs11_find_objects_init(funcs, session, templ, 2);
    if (rv != CKR_OK) {
        pkcs11_session_failed(slot, PKCS11_F_ENUM_CERTS, rv);
        pkcs11_destroy_certs(token);
        return -1;
    }
    bool failed = false;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        rv = funcs->C_FindObjects(session, &object, 1, &count);
        rv = Pkcs11::checkOutput(rv, count, 1);
        if (rv != CKR_OK) {
            P11err_rv(PKCS11_F_ENUM_CERTS, rv);
            failed = true;
            break;
        }
        if (count == 0) break;
        PKCS11_CERT rec;
        const CertRead read = readCert(token, object, &rec);
        if (read == CertRead::Skipped || read == CertRead::Gone) continue;
        if (read == CertRead::Failed || appendCert(token, &rec, nullptr) != 0) {
            failed = true;
            break;
        }
    }
    funcs->C_FindObjectsFinal(session);
    // A session whose login ended sees no private object, certificates
    // included: a listing made under a login is complete only when the login
    // stood to its end (an object found and then no longer held is only left
    // out then).
    if (!failed && pkcs11_check_login(slot, PKCS11_F_ENUM_CERTS) != 0) failed = true;
    if (failed) {
        pkcs11_destroy_certs(token);
        return -1;
    }
    return 0;
}

}  // namespace

void pkcs11_destroy_certs(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    for (int i = tpriv->ncerts - 1; i >= 0; --i) destroyCert(&tpriv->certs[i]);
    OPENSSL_free(tpriv->certs);
    tpriv->certs = nullptr;
    tpriv->ncerts = -1;
    tpriv->rereadCerts = 0;
}

void pkcs11_reread_certs(PKCS11_TOKEN* token) {
    PRIVTOKEN(token)->rereadCerts = 1;
}

extern "C" {

int PKCS11_enumerate_certs(PKCS11_TOKEN* token, PKCS11_CERT** certs, unsigned int* count) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    if (tpriv->rereadCerts) pkcs11_destroy_certs(token);
    if (tpriv->ncerts < 0 && loadCerts(token) != 0) return -1;
    *certs = tpriv->certs;
    *count = static_cast<unsigned int>(tpriv->ncerts);
    return 0;
}

PKCS11_CERT* PKCS11_find_cert_by_digest(PKCS11_TOKEN* token, unsigned char* digest, int len) {
    PKCS11_CERT* certs = nullptr;
    unsigned int n = 0;
    if (len < 0 || PKCS11_enumerate_certs(token, &certs, &n) != 0) return nullptr;
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int cmp = std::min(static_cast<unsigned int>(len), certs[i].digest_len);
        if (certs[i].digest_len != 0 && std::memcmp(certs[i].digest, digest, cmp) == 0) return &certs[i];
    }
    return nullptr;
}

PKCS11_CERT* PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN* token, unsigned char* id, int id_len,
                                                unsigned char* subject, int subject_len) {
    PKCS11_CERT* certs = nullptr;
    unsigned int n = 0;
    if (id_len < 0 || subject_len < 0 || PKCS11_enumerate_certs(token, &certs, &n) != 0) return nullptr;
    for (unsigned int i = 0; i < n; ++i) {
        const PKCS11_CERT& c = certs[i];
        if (c.id_len != static_cast<size_t>(id_len) || (id_len > 0 && std::memcmp(c.id, id, id_len) != 0))
            continue;
        char* name = X509_NAME_oneline(X509_get_subject_name(c.x509), nullptr, 0);
        bool match = name != nullptr && std::strlen(name) == static_cast<size_t>(subject_len) &&
                     std::memcmp(name, subject, subject_len) == 0;
        OPENSSL_free(name);
        if (match) return &certs[i];
    }
    return nullptr;
}

int PKCS11_store_certificate(PKCS11_TOKEN* token, X509* x509, char* label, unsigned char* id,
                             unsigned long id_len, unsigned long category, PKCS11_CERT** ret) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_ensure_session(slot) != 0) return -1;
    pkcs11_template<9> templ;
    templ.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
    templ.add_bool(CKA_TOKEN, true);
    templ.add_bool(CKA_TRUSTED, false);
    templ.add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    templ.add_ulong(CKA_CERTIFICATE_CATEGORY, category);
    templ.add_obj(CKA_SUBJECT, reinterpret_cast<int (*)(void*, unsigned char**)>(i2d_X509_NAME),
                  X509_get_subject_name(x509));
    templ.add_obj(CKA_VALUE, reinterpret_cast<int (*)(void*, unsigned char**)>(i2d_X509), x509);
    if (label != nullptr) templ.add_s(CKA_LABEL, label);
    if (id != nullptr && id_len != 0) templ.add(CKA_ID, id, id_len);
    if (templ.check(PKCS11_F_STORE_CERTIFICATE) != 0) return -1;
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv =
        SLOT_FUNCS(slot)->C_CreateObject(PRIVSLOT(slot)->session, templ.attrs(), templ.count(), &object);
    if (rv != CKR_OK) {
        // The token may have stored it all the same, its answer lost: the
        // next listing reads the token.
        pkcs11_reread_certs(token);
        P11err_rv(PKCS11_F_STORE_CERTIFICATE, rv);
        return -1;
    }
    // The certificate is on the token from here on: it is stored, whatever
    // reading it back gives. A record that cannot be read back or added leaves
    // the cache dropped, so that the next listing reads the token, the new
    // certificate included; the out pointer then receives NULL.
    if (ret != nullptr) *ret = nullptr;
    Openssl::quietly([&] {
        PKCS11_CERT rec;
        PKCS11_CERT* entry = nullptr;
        if (readCert(token, object, &rec) == CertRead::Read && appendCert(token, &rec, &entry) == 0) {
            if (ret != nullptr) *ret = entry;
        } else {
            pkcs11_destroy_certs(token);
        }
        return 0;
    });
    return 0;
}

int PKCS11_delete_cert(PKCS11_CERT* cert) {
    PKCS11_TOKEN* token = CERT2TOKEN(cert);
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    int index = -1;
    for (int i = 0; i < tpriv->ncerts; ++i) {
        const PKCS11_CERT& c = tpriv->certs[i];
        if (c.digest_len == cert->digest_len && std::memcmp(c.digest, cert->digest, c.digest_len) == 0)
            index = i;
    }
    if (index < 0) {
        P11err(PKCS11_F_DELETE_CERT, PKCS11_CERT_NOT_FOUND);
        return -1;
    }
    // A certificate the token is proven to hold no longer (a search by its
    // class, id and value does not find it) counts as deleted; a deletion that
    // failed may have been made all the same, its answer lost: the next
    // listing reads the token. The value searched for is the token's own
    // bytes, which another encoding of the same certificate would not match.
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    const PKCS11_CERT& found = tpriv->certs[index];
    const auto confirmGone = [&] {
        const PKCS11_cert_private* cpriv = PRIVCERT(&found);
        pkcs11_template<3> find;
        find.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
        // A certificate without an id is looked for by its value alone.
        if (found.id_len != 0) find.add(CKA_ID, found.id, found.id_len);
        find.add(CKA_VALUE, cpriv->value, cpriv->value_len);
        if (find.check(PKCS11_F_DELETE_CERT) != 0) return Absence::Unproven;
        return pkcs11_confirm_gone(slot, cpriv->object, find.attrs(), find.count(), PKCS11_F_DELETE_CERT);
    };
    if (pkcs11_destroy_object(slot, PRIVCERT(&found)->object, PKCS11_F_DELETE_CERT, confirmGone) != 0) {
        pkcs11_reread_certs(token);
        return -1;
    }
    destroyCert(&tpriv->certs[index]);
    if (pkcs11_remove_entry(tpriv->certs, tpriv->ncerts, index, PKCS11_F_DELETE_CERT) != 0) {
        pkcs11_reread_certs(token);
        return -1;
    }
    return 0;
}

}  // extern "C"
