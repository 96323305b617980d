/*
 * Token library internals: the private parts of the records, the attribute
 * helpers and the error-reporting macro shared by the p11_*.cpp files.
 */
#ifndef KL_LIBP11_INT_H
#define KL_LIBP11_INT_H

#include "libp11.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include <kl/openssl_error_mark.h>
#include <kl/pkcs11_output.h>

/* Function codes of the error library (the error entry carries the function's text). */
enum Pkcs11Function {
    PKCS11_F_CTX_LOAD = 1,
    PKCS11_F_ENUM_SLOTS = 2,
    PKCS11_F_CHECK_TOKEN = 3,
    PKCS11_F_OPEN_SESSION = 4,
    PKCS11_F_LOGIN = 5,
    PKCS11_F_ENUM_KEYS = 6,
    PKCS11_F_RSA_DECRYPT = 8,
    PKCS11_F_RSA_SIGN = 10,
    PKCS11_F_ENUM_CERTS = 12,
    PKCS11_F_INIT_TOKEN = 13,
    PKCS11_F_INIT_PIN = 14,
    PKCS11_F_LOGOUT = 15,
    PKCS11_F_GENERATE_KEY = 17,
    PKCS11_F_STORE_CERTIFICATE = 19,
    PKCS11_F_SEED_RANDOM = 20,
    PKCS11_F_GENERATE_RANDOM = 21,
    PKCS11_F_CHANGE_PIN = 22,
    PKCS11_F_GET_SESSION_INFO = 23,
    PKCS11_F_SET_ATTR = 24,
    PKCS11_F_DELETE_KEY = 25,
    PKCS11_F_GET_ATTR = 26,
    PKCS11_F_DELETE_CERT = 27,
    PKCS11_F_CERT_DIGEST = 28,
    PKCS11_F_GOST_SIGN = 32,
    PKCS11_F_SYMMETRIC_ENCRYPT = 35,
    PKCS11_F_SYMMETRIC_DECRYPT = 39,
    PKCS11_F_DIGEST_INIT = 44,
    PKCS11_F_DIGEST_UPDATE = 45,
    PKCS11_F_DIGEST_FINAL = 46,
    PKCS11_F_GOST_PUBLIC_KEY = 47,
    PKCS11_F_FORMAT_TOKEN = 48,
    PKCS11_F_GET_JOURNAL = 49,
    PKCS11_F_CHANGE_PIN2 = 50,
    PKCS11_F_FIND_KEY_BY_ID = 51,
    PKCS11_F_TOKEN_INFO = 54,
    PKCS11_F_MECHANISMS = 55,
    PKCS11_F_VKO = 56,
    PKCS11_F_WAIT_FOR_SLOT_EVENT = 57,
    PKCS11_F_UNBLOCK_PIN = 58,
};

/* A reason text registered with OpenSSL and the name of the reason's constant. */
struct pkcs11_reason_text {
    unsigned long reason;
    const char* name;
    const char* text;
};
/* The registered reason texts, in registration order (p11_err.cpp). */
const pkcs11_reason_text* pkcs11_reason_texts(size_t* count);

/* The system's shared codes, one bit each, that token operations take and the
 * mechanism survey reports: hash codes, public-key algorithm codes and the
 * code of the GOST 28147-89 cipher. */
enum Pkcs11HashCode : unsigned long {
    PKCS11_HASH_GOST3411_94 = 0x1,
    PKCS11_HASH_GOST3411_12_256 = 0x2,
    PKCS11_HASH_GOST3411_12_512 = 0x4,
    PKCS11_HASH_MD5 = 0x8,
    PKCS11_HASH_SHA1 = 0x10,
    PKCS11_HASH_SHA256 = 0x20,
    PKCS11_HASH_SHA512 = 0x40,
};
enum Pkcs11KeyAlgorithm : unsigned long {
    PKCS11_KEY_GOST3410_2001 = 0x1,
    PKCS11_KEY_GOST3410_2012_256 = 0x2,
    PKCS11_KEY_GOST3410_2012_512 = 0x4,
    PKCS11_KEY_RSA = 0x8,
};
constexpr unsigned long PKCS11_CIPHER_GOST28147 = 0x20;

/* Queues one error of the token library. */
#define P11err(f, r) ERR_libp11_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)
/* Queues the mapped PKCS#11 result rv under function f. */
#define P11err_rv(f, rv) ERR_libp11_error((f), pkcs11_map_error(rv), OPENSSL_FILE, OPENSSL_LINE)

struct kl_p11_module_st {
    uint32_t magic; /* KL_P11_MODULE_MAGIC */
    void* handle;
};
#define KL_P11_MODULE_MAGIC 0xD00BED00u

struct PKCS11_ctx_private {
    kl_p11_module* handle; /* set by a successful load: the context is loaded */
    CK_FUNCTION_LIST_PTR method;
    KL_EXT_FUNCTION_LIST_PTR ext;
    char* init_args;
    /* Slot changes (bit n: slot id n) a failed look took from the module:
     * the next look reports them with its own. */
    uint16_t pendingChanges;
    /* Slots (bit n: slot id n) where a released record could not close the
     * process's sessions (its close failed, or the token's presence could not
     * be read): they may hold a login no record tracks, which the next record
     * of the slot ends before it first opens a session. Slot ids from 64 on
     * share the flag below, which stays set. */
    uint64_t leftoverSlots;
    unsigned char leftoverHighSlots;
};

struct PKCS11_slot_private {
    PKCS11_CTX* parent;
    unsigned char haveSession;
    unsigned char loggedIn;
    /* The login is the security officer's: no listing is made under it, and
     * it is no user login that another program could end. */
    unsigned char officer;
    /* The process may hold a login or sessions on the token that the slot
     * does not track (an end of them that the token failed, or made and lost
     * its answer): the next call that needs the session ends them first. The
     * slot then holds no login of its own. */
    unsigned char unsettled;
    /* The serial number field of the token the record was listed with
     * (listed: the slot held a token then). A session is opened, and the
     * token's information read again, only while the slot holds that token. */
    unsigned char listed;
    unsigned char listedSerial[16];
    CK_SLOT_ID id;
    CK_SESSION_HANDLE session;
};

struct PKCS11_key_ops;

struct PKCS11_token_private {
    PKCS11_SLOT* parent;
    /* The last reading of the token failed: the record holds what was read
     * before, and PKCS11_update_token reads the token again. */
    unsigned char unread;
    int nkeys; /* -1: key cache not loaded */
    int nprkeys;
    PKCS11_KEY* keys;
    int ncerts; /* -1: certificate cache not loaded */
    PKCS11_CERT* certs;
    /* The token may hold other keys (certificates) than the cache: a change
     * failed, and the token may have made it all the same, or the token no
     * longer holds an object of the cache. The records stay valid for those
     * who hold them; the next listing reads the token again. */
    unsigned char rereadKeys;
    unsigned char rereadCerts;
};

struct PKCS11_key_private {
    PKCS11_TOKEN* token;
    CK_OBJECT_HANDLE object;
    const PKCS11_key_ops* ops;
};

struct PKCS11_cert_private {
    PKCS11_TOKEN* token;
    CK_OBJECT_HANDLE object;
    /* CKA_VALUE as the token gave it: a search for the object matches these
     * bytes, which may encode the certificate otherwise than OpenSSL does. */
    unsigned char* value;
    size_t value_len;
};

/* Reads the OpenSSL key of a token key record; 0 or -1. */
struct PKCS11_key_ops {
    int type; /* EVP_PKEY type NID */
    int (*get_key)(PKCS11_KEY* key, EVP_PKEY* pkey);
};

#define PRIVCTX(ctx)     (static_cast<PKCS11_ctx_private*>((ctx)->_private))
#define PRIVSLOT(slot)   (static_cast<PKCS11_slot_private*>((slot)->_private))
#define PRIVTOKEN(token) (static_cast<PKCS11_token_private*>((token)->_private))
#define PRIVKEY(key)     (static_cast<PKCS11_key_private*>((key)->_private))
#define PRIVCERT(cert)   (static_cast<PKCS11_cert_private*>((cert)->_private))

#define TOKEN2SLOT(token) (PRIVTOKEN(token)->parent)
#define SLOT2CTX(slot)    (PRIVSLOT(slot)->parent)
#define TOKEN2CTX(token)  SLOT2CTX(TOKEN2SLOT(token))
#define KEY2TOKEN(key)    (PRIVKEY(key)->token)
#define KEY2SLOT(key)     TOKEN2SLOT(KEY2TOKEN(key))
#define CERT2TOKEN(cert)  (PRIVCERT(cert)->token)
#define CERT2SLOT(cert)   TOKEN2SLOT(CERT2TOKEN(cert))

/* The standard and extended function lists of a context. */
#define CTX_FUNCS(ctx)   (PRIVCTX(ctx)->method)
#define CTX_EXT(ctx)     (PRIVCTX(ctx)->ext)
#define SLOT_FUNCS(slot) CTX_FUNCS(SLOT2CTX(slot))
#define SLOT_EXT(slot)   CTX_EXT(SLOT2CTX(slot))

/* Calls extended entry n of a slot's context as function type T. */
#define SLOT_EXT_CALL(slot, T, n) (reinterpret_cast<T>(KL_EXT_ENTRY(SLOT_EXT(slot), (n))))

extern "C" {
void* pkcs11_malloc(size_t size);
char* pkcs11_strdup(const char* s, size_t len);
}

/* Zeroes a buffer (none: nothing) before it goes to the module for output:
 * what a module answering CKR_OK leaves unwritten then reads as zeros. */
inline void pkcs11_clear_output(void* buffer, size_t size) {
    if (buffer != nullptr && size != 0) std::memset(buffer, 0, size);
}

/* Manufacturer text of vendor tokens; GOST operations need it. */
bool pkcs11_is_vendor_token(const PKCS11_TOKEN* token);

/* Session of a slot: opens one when none is open; 0 or -1 (the opening queues its error). */
int pkcs11_ensure_session(PKCS11_SLOT* slot);

/* Whether the slot holds the token its record was listed with (C_GetTokenInfo,
 * serial numbers compared); 0 when it does, or when the record was listed
 * without a token. -1 otherwise, queued under function: reason
 * PKCS11_TOKEN_CHANGED for another token, or the module's failure (no token:
 * CKR_TOKEN_NOT_PRESENT). */
int pkcs11_check_same_token(PKCS11_SLOT* slot, int function);

/* Queues the failure rv of a call on the slot's session under function. A
 * session the token no longer knows (its token was taken out, and may be
 * back) is forgotten where the slot holds no login, so that the next call
 * opens a fresh one; under a login the session check (PKCS11_check_session)
 * finds it and ends the login with it. */
void pkcs11_session_failed(PKCS11_SLOT* slot, int function, CK_RV rv);

/* C_FindObjectsInit on a session; queues nothing. A search whose
 * C_FindObjectsFinal failed stays open on the session, and the module refuses
 * every later one with CKR_OPERATION_ACTIVE: that search is ended and the new
 * one started again, once. */
CK_RV pkcs11_find_objects_init(CK_FUNCTION_LIST_PTR funcs, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count);

/* Whether the slot's login still stands: 0 when the slot holds no user
 * login, or its session is still the user's (C_GetSessionInfo); -1 otherwise, queued
 * under function: the call's mapped result, or reason PKCS11_LOGIN_LOST when
 * the token ended the login (another program reset the token, say). A lost
 * login leaves both object caches to be read again, and the slot marked
 * logged in, so that the session check (PKCS11_check_session) logs it out. */
int pkcs11_check_login(PKCS11_SLOT* slot, int function);

/* What the token's answer that it holds no object of a handle
 * (CKR_OBJECT_HANDLE_INVALID) proves. A session whose login ended sees no
 * private object, so that answer alone does not prove the object gone: it is
 * gone when a search by find (its class and identity) does not find the
 * handle and, after that search, the slot's login still stands. */
enum class Absence {
    Gone,     /* proven; nothing queued */
    Held,     /* the search found the handle; nothing queued */
    Unproven, /* the login was lost, or the search or the session check failed: queued */
};
Absence pkcs11_confirm_gone(PKCS11_SLOT* slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR find,
                            CK_ULONG findCount, int function);

/* Destroys a token object on the slot's session (opened when needed):
 * reason 1029 without a session, the mapped result on failure; 0 or -1. An
 * object the token no longer holds (CKR_OBJECT_HANDLE_INVALID: another program
 * deleted it, or the token deleted it and its answer was lost) is deleted as
 * asked, 0 with nothing queued, once confirmGone (pkcs11_confirm_gone with
 * the object's search template) proves it gone; otherwise the deletion fails
 * with what that gave (reason PKCS11_LOGIN_LOST for a lost login), or with the
 * module's answer when the token still holds the object. */
int pkcs11_destroy_object(PKCS11_SLOT* slot, CK_OBJECT_HANDLE object, int function,
                          const std::function<Absence()>& confirmGone);

/* Closes the gap of a destroyed entry and shrinks the array (the last entry
 * frees it); an allocation failure queues reason 1032 under function. */
template <typename T>
int pkcs11_remove_entry(T*& array, int& count, int index, int function) {
    std::memmove(&array[index], &array[index + 1], (count - index - 1) * sizeof(T));
    --count;
    if (count == 0) {
        OPENSSL_free(array);
        array = nullptr;
        return 0;
    }
    T* shrunk = static_cast<T*>(OPENSSL_realloc(array, count * sizeof(T)));
    if (shrunk == nullptr) {
        P11err(function, PKCS11_MEM_ERROR);
        return -1;
    }
    array = shrunk;
    return 0;
}

/* The PKCS#11 "ask for the count, then fetch the list" idiom, written once:
 * fetch(NULL, &n) asks the count, a zeroed list of n entries (at least one)
 * comes from OpenSSL's allocator, fetch(list, &n) fills it. A failed call queues its
 * mapped result under function, a list that cannot be allocated reason 1032.
 * A count whose list no allocation can hold (its size would wrap) and a second
 * count beyond the n entries given are module faults (CKR_DEVICE_ERROR, as
 * Pkcs11::checkOutput), queued the same way; the first is refused before
 * anything is allocated. 0 or -1. On success the caller frees *list with
 * OPENSSL_free. */
template <typename T, typename Fetch>
int pkcs11_fetch_list(int function, Fetch fetch, T** list, CK_ULONG* count) {
    CK_ULONG n = 0;
    CK_RV rv = fetch(nullptr, &n);
    if (rv == CKR_OK && n > SIZE_MAX / sizeof(T)) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
        P11err_rv(function, rv);
        return -1;
    }
    auto* items =
        static_cast<T*>(Openssl::quietly([&] { return OPENSSL_zalloc(sizeof(T) * (n > 0 ? n : 1)); }));
    if (items == nullptr) {
        P11err(function, PKCS11_MEM_ERROR);
        return -1;
    }
    const CK_ULONG room = n;
    rv = fetch(items, &n);
    rv = Pkcs11::checkOutput(rv, n, room);
    if (rv != CKR_OK) {
        OPENSSL_free(items);
        P11err_rv(function, rv);
        return -1;
    }
    *list = items;
    *count = n;
    return 0;
}

/* Re-reads the token of a slot (at slot building and after PIN operations). */
int pkcs11_check_token(PKCS11_CTX* ctx, PKCS11_SLOT* slot);
/* Drops the key and certificate caches of a token (NULL: nothing). */
void pkcs11_destroy_token_caches(PKCS11_TOKEN* token);

/* Attribute readers: 0 or -1. */
int pkcs11_getattr_var(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                       size_t* size);
int pkcs11_getattr(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                   size_t size);

/* What reading an attribute gave. */
enum class AttrRead {
    Read,        /* the value was read */
    Unavailable, /* the object has no such attribute, keeps it secret, or its value
                  * does not fit what the caller reads it as; nothing queued */
    Gone,        /* the token no longer holds the object (CKR_OBJECT_HANDLE_INVALID):
                  * another program deleted it since it was found; nothing queued */
    Failed,      /* the device or the session failed (or memory ran out): queued */
};
/* One read of an attribute the object must have, into value with room *size
 * (the length is written back): Read, Gone or Failed; that the object lacks
 * it, or its value does not fit, is a failure. */
AttrRead pkcs11_getattr_req(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                            size_t* size);
/* One read of an attribute the object may lack, into value (NULL: a length
 * query) with room *size; the length is written back when it was read. */
AttrRead pkcs11_getattr_opt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                            size_t* size);
/* A value of any length the object may lack: the length, then the bytes into
 * a new buffer from OpenSSL's allocator (*value stays NULL for an empty or
 * unavailable value). A read of the bytes that fails after the length was
 * given is a failure. */
AttrRead pkcs11_getattr_alloc(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                              unsigned char** value, size_t* size);
/* A text of at most 255 bytes the object may lack: a copy in *text, or NULL
 * when the attribute is unavailable or longer. */
AttrRead pkcs11_getattr_text(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                             char** text);
int pkcs11_getattr_bn(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, BIGNUM** bn);
int pkcs11_getattr2(const kl_ge_key_data* kd, CK_ATTRIBUTE_TYPE type, void* value, size_t* size);
int pkcs11_getattr2_bn(const kl_ge_key_data* kd, CK_ATTRIBUTE_TYPE type, BIGNUM** bn);

/* Template entry builders: each fills one entry and allocates its value; 0, or
 * -1 when the value cannot be allocated or encoded (the entry is then empty).
 * An empty value is no failure: it is passed as no buffer. Callers build
 * templates through pkcs11_template below. */
int pkcs11_addattr(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const void* data, size_t size);
int pkcs11_addattr_ulong(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
int pkcs11_addattr_bool(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int value);
int pkcs11_addattr_s(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, const char* s);
int pkcs11_addattr_obj(CK_ATTRIBUTE_PTR attr, CK_ATTRIBUTE_TYPE type, int (*enc)(void*, unsigned char**),
                       void* obj);
void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n);

/* An attribute template of at most Capacity entries that owns its values.
 * Each add fills the next entry; one beyond the capacity, or a value that
 * cannot be allocated, is refused (false) and leaves the template failed, so
 * that no template with a missing or empty value reaches the module. check()
 * reports a failed template under the caller's function: reason 1031 for an
 * overflow, 1032 for an allocation failure. The values are freed when the
 * template goes out of scope. */
template <unsigned Capacity>
class pkcs11_template {
public:
    pkcs11_template() = default;
    ~pkcs11_template() { pkcs11_zap_attrs(m_attrs, m_count); }
    pkcs11_template(const pkcs11_template&) = delete;
    pkcs11_template& operator=(const pkcs11_template&) = delete;

    bool add(CK_ATTRIBUTE_TYPE type, const void* data, size_t size) {
        return append([&](CK_ATTRIBUTE_PTR a) { return pkcs11_addattr(a, type, data, size); });
    }
    bool add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return append([&](CK_ATTRIBUTE_PTR a) { return pkcs11_addattr_ulong(a, type, value); });
    }
    bool add_bool(CK_ATTRIBUTE_TYPE type, bool value) {
        return append([&](CK_ATTRIBUTE_PTR a) { return pkcs11_addattr_bool(a, type, value); });
    }
    bool add_s(CK_ATTRIBUTE_TYPE type, const char* s) {
        return append([&](CK_ATTRIBUTE_PTR a) { return pkcs11_addattr_s(a, type, s); });
    }
    bool add_obj(CK_ATTRIBUTE_TYPE type, int (*enc)(void*, unsigned char**), void* obj) {
        return append([&](CK_ATTRIBUTE_PTR a) { return pkcs11_addattr_obj(a, type, enc, obj); });
    }

    CK_ATTRIBUTE_PTR attrs() { return m_attrs; }
    CK_ULONG count() const { return m_count; }

    /* 0 when every add succeeded; otherwise queues the failure under function, -1. */
    int check(int function) const {
        if (m_failure == 0) return 0;
        P11err(function, m_failure);
        return -1;
    }

private:
    template <typename Fill>
    bool append(Fill fill) {
        if (m_failure != 0) return false;
        if (m_count == Capacity) {
            m_failure = PKCS11_BUFFER_TOO_SMALL;
            return false;
        }
        if (fill(&m_attrs[m_count]) != 0) {
            m_failure = PKCS11_MEM_ERROR;
            return false;
        }
        ++m_count;
        return true;
    }

    CK_ATTRIBUTE m_attrs[Capacity] = {};
    unsigned m_count = 0;
    int m_failure = 0; /* the reason check() reports; 0: none */
};

/* Token RSA signing (p11_rsa.cpp): flen bytes signed into to, a buffer of room
 * bytes that the caller owns (the room the token is told of); the signature
 * length, or -1. A room below the key's modulus size is refused before the
 * token is asked (CKR_BUFFER_TOO_SMALL), a signature of another length than
 * the key's is a module fault (CKR_DEVICE_ERROR), both queued under function 10. */
int pkcs11_rsa_sign(int flen, const unsigned char* from, unsigned char* to, size_t room, RSA* rsa,
                    int padding);

/* Keys (p11_key.cpp, p11_gost2001.cpp). */
void pkcs11_destroy_keys(PKCS11_TOKEN* token);
/* The next listing of the token's keys reads the token again (see rereadKeys);
 * the records stay until then. */
void pkcs11_reread_keys(PKCS11_TOKEN* token);
int pkcs11_get_sig_size(const kl_ge_key_data* kd);
kl_ge_key_data* get_kl_ge_key_data(PKCS11_KEY* key);
void pkcs11_free_kl_ge_session(kl_ge_p11_session* s);
/* Releases a key data record: its wrapper (pkcs11_free_kl_ge_session), then the record. */
void pkcs11_free_kl_ge_key_data(kl_ge_key_data* kd);
/* The EC group of a GOST R 34.10 curve NID (839-844, 998, 999), or NULL. */
EC_GROUP* pkcs11_gost_group(int nid);
extern const PKCS11_key_ops pkcs11_rsa_ops;
extern const PKCS11_key_ops pkcs11_gost2001_ops;
extern const PKCS11_key_ops pkcs11_gost2012_256_ops;
extern const PKCS11_key_ops pkcs11_gost2012_512_ops;

/* Certificates (p11_cert.cpp). */
void pkcs11_destroy_certs(PKCS11_TOKEN* token);
/* The next listing of the token's certificates reads the token again (see
 * rereadCerts); the records stay until then. */
void pkcs11_reread_certs(PKCS11_TOKEN* token);

#endif /* KL_LIBP11_INT_H */
