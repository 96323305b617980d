/*
 * Token library: plain functions and records over the vendor's PKCS#11
 * module.  Public functions carry the prefix PKCS11_; they return 0 for
 * success and -1 for failure unless said otherwise, lookups return a record
 * or NULL.  Every failure puts one entry of the token library's error library
 * on OpenSSL's error queue unless said otherwise.
 *
 * Records are allocated with OpenSSL's allocator, zero-filled, and owned by
 * their parent record (context -> slots -> token -> keys / certificates).
 */
#ifndef KL_LIBP11_H
#define KL_LIBP11_H

#include <stddef.h>
#include <stdint.h>

#include <klpkcs11.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "p11_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PKCS11_ctx_st {
    char* manufacturer;
    char* description;
    void* _private;
} PKCS11_CTX;

typedef struct PKCS11_token_st PKCS11_TOKEN;

typedef struct PKCS11_slot_st {
    char* manufacturer;
    char* description;
    unsigned char removable;
    PKCS11_TOKEN* token; /* NULL when no token is present */
    void* _private;
} PKCS11_SLOT;

struct PKCS11_token_st {
    char* label;
    char* manufacturer;
    char* model;
    char* serialnr;
    /* CK_TOKEN_INFO flags, one byte each */
    unsigned char initialized;
    unsigned char loginRequired;
    unsigned char secureLogin;
    unsigned char userPinSet;
    unsigned char readOnly;
    unsigned char hasRng;
    unsigned char userPinCountLow;
    unsigned char userPinFinalTry;
    unsigned char userPinLocked;
    unsigned char userPinToBeChanged;
    unsigned char soPinCountLow;
    unsigned char soPinFinalTry;
    unsigned char soPinLocked;
    unsigned char soPinToBeChanged;
    void* _private;
};

typedef struct PKCS11_key_st {
    char* label;
    char* subject; /* the key marker text */
    unsigned char* id;
    size_t id_len;
    unsigned char isPrivate;
    EVP_PKEY* evp_key; /* built on first request, owned by the record */
    void* _private;
} PKCS11_KEY;

typedef struct PKCS11_cert_st {
    char* label;
    unsigned char* id;
    size_t id_len;
    X509* x509;
    uint16_t category;     /* 0xFFFF when the token gives none */
    unsigned char* digest; /* SHA-1 of the DER */
    unsigned int digest_len;
    void* _private;
} PKCS11_CERT;

/* Key-pair generation request. */
#define PKCS11_KEYGEN_NEED_PIN     0x1
#define PKCS11_KEYGEN_NEED_CONFIRM 0x2
#define PKCS11_KEYGEN_JOURNAL      0x4

typedef struct PKCS11_keygen_attr_st {
    CK_KEY_TYPE key_type;
    const unsigned char* gost_params; /* DER of the GOST R 34.10 parameter-set OID */
    size_t gost_params_len;
    const unsigned char* hash_params; /* DER of the GOST R 34.11 OID, or NULL */
    size_t hash_params_len;
    const unsigned char* id;
    size_t id_len;
    const char* label;
    const char* subject;
    int flags; /* PKCS11_KEYGEN_* */
} PKCS11_keygen_attr_st;

typedef struct PKCS11_token_info_st {
    CK_ULONG type;
    CK_ULONG flags;
    CK_ULONG user_pin_retries;
    CK_ULONG hw_major;
    CK_ULONG microcode;
} PKCS11_token_info_st;

typedef struct PKCS11_token_supported_mechanisms_st {
    uint64_t ciphers;
    uint64_t ciphers_hw;
    uint64_t hashes;
    uint64_t hashes_hw;
    uint64_t key_algs;
    uint64_t key_algs_hw;
} PKCS11_token_supported_mechanisms_st;

/* ---- Module and context ---- */
typedef struct kl_p11_module_st kl_p11_module;
kl_p11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST_PTR_PTR funcs,
                            KL_EXT_FUNCTION_LIST_PTR* ext_funcs);
CK_RV C_UnloadModule(kl_p11_module* module);

PKCS11_CTX* PKCS11_CTX_new(void);
void PKCS11_CTX_init_args(PKCS11_CTX* ctx, const char* init_args);
int PKCS11_CTX_load(PKCS11_CTX* ctx, const char* path);
int PKCS11_CTX_unload(PKCS11_CTX* ctx);
void PKCS11_CTX_free(PKCS11_CTX* ctx);

/* ---- Error library ---- */
int get_libp11_lib_error_code(void);
int ERR_load_PKCS11_strings(void);
void ERR_libp11_error(int function, int reason, const char* file, int line);
int pkcs11_map_error(CK_RV rv);

/* Reasons of the library's own. */
#define PKCS11_LOAD_MODULE_ERROR   1025
#define PKCS11_MODULE_LOADED_ERROR 1026
#define PKCS11_SYMBOL_NOT_FOUND    1027
#define PKCS11_NOT_SUPPORTED       1028
#define PKCS11_NO_SESSION          1029
#define PKCS11_LOGIN_LOST          1030
#define PKCS11_BUFFER_TOO_SMALL    1031
#define PKCS11_MEM_ERROR           1032
#define PKCS11_KEY_NO_ID           1033
#define PKCS11_KEY_DUPLICATE_ID    1034
#define PKCS11_KEY_NOT_FOUND       1035
#define PKCS11_CERT_DUPLICATE      1036
#define PKCS11_CERT_NOT_FOUND      1037
#define PKCS11_WRONG_KEY_TYPE      1038
/* Reason of the first vendor return value (CKR_KL_VENDOR_FIRST); the other
 * vendor values follow it, up to 1045 for CKR_KL_VENDOR_LAST. */
#define PKCS11_VENDOR_REASON_FIRST 1039
/* The token in a slot is not the one its record was listed with (another
 * token was put in its reader): nothing is done on it. */
#define PKCS11_TOKEN_CHANGED 1046

/* ---- Slots, tokens, sessions, login ---- */
int PKCS11_enumerate_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count);
int PKCS11_enumerate_changed_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count);
void PKCS11_release_slot(PKCS11_CTX* ctx, PKCS11_SLOT* slot);
void PKCS11_release_all_slots(PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned int count);
void PKCS11_swap_slots(PKCS11_SLOT* a, PKCS11_SLOT* b);
unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT* slot);
/* A token record whose last reading failed keeps what was read before it and
 * is read again here; 0 when the record is current (or the slot holds no
 * token), -1 when the reading fails again. A token gone leaves the slot
 * without a token record. */
int PKCS11_update_token(PKCS11_SLOT* slot);
int PKCS11_open_session(PKCS11_SLOT* slot);
int PKCS11_check_session(PKCS11_SLOT* slot);
int PKCS11_login(PKCS11_SLOT* slot, int so, const char* pin);
int PKCS11_logout(PKCS11_SLOT* slot);
/* The PIN changes (and the unblocking of the user PIN) answer 0 once the
 * module took the new PIN. The token record is read again after it; when
 * that reading fails, the record stays as it was, to be read again (see
 * PKCS11_update_token), and nothing is queued for it. */
int PKCS11_change_pin(PKCS11_SLOT* slot, const char* old_pin, const char* new_pin);
int PKCS11_init_pin(PKCS11_TOKEN* token, const char* pin);
int PKCS11_init_token(PKCS11_TOKEN* token, const char* so_pin, const char* label);
int PKCS11_seed_random(PKCS11_SLOT* slot, const unsigned char* seed, unsigned int len);
int PKCS11_generate_random(PKCS11_SLOT* slot, unsigned char* buf, unsigned int len);
/* The slot's function list and session for the GOST engine (a session is
 * opened when the slot has none); NULL when no session can be opened (its
 * error queued) or no memory is left (nothing queued). */
kl_ge_session_data* PKCS11_get_kl_ge_session_data(PKCS11_SLOT* slot);

/* ---- Attributes of key objects ---- */
int PKCS11_get_key_attr_value(PKCS11_KEY* key, unsigned long type, void* value, unsigned long* len);
int PKCS11_set_key_attr_value(PKCS11_KEY* key, unsigned long type, void* value, unsigned long len);

/* ---- Keys ---- */
int PKCS11_enumerate_keys(PKCS11_TOKEN* token, PKCS11_KEY** keys, unsigned int* count);
PKCS11_KEY* PKCS11_find_key_by_id(PKCS11_TOKEN* token, unsigned char* id, int id_len);
EVP_PKEY* PKCS11_get_private_key(PKCS11_KEY* key);
EVP_PKEY* PKCS11_get_public_key(PKCS11_KEY* key);
int PKCS11_generate_GOST_key(PKCS11_TOKEN* token, const PKCS11_keygen_attr_st* attr);
int PKCS11_generate_RSA_key(PKCS11_TOKEN* token, unsigned int bits, const PKCS11_keygen_attr_st* attr);
int PKCS11_delete_key(PKCS11_KEY* key);
/* The token answered that an object of its key or certificate cache is gone:
 * both caches are read from the token again at their next listing. The
 * records stay valid until then. NULL: nothing. */
void PKCS11_reread_objects(PKCS11_TOKEN* token);
int PKCS11_get_key_size(PKCS11_KEY* key);
int PKCS11_get_GOST_public_key_value(PKCS11_KEY* key, unsigned char* buf, unsigned long len);

/* ---- Certificates ---- */
int PKCS11_enumerate_certs(PKCS11_TOKEN* token, PKCS11_CERT** certs, unsigned int* count);
PKCS11_CERT* PKCS11_find_cert_by_digest(PKCS11_TOKEN* token, unsigned char* digest, int len);
PKCS11_CERT* PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN* token, unsigned char* id, int id_len,
                                                unsigned char* subject, int subject_len);
int PKCS11_store_certificate(PKCS11_TOKEN* token, X509* x509, char* label, unsigned char* id,
                             unsigned long id_len, unsigned long category, PKCS11_CERT** ret);
int PKCS11_delete_cert(PKCS11_CERT* cert);

/* ---- Token operations ---- */
int PKCS11_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                unsigned int* siglen, const PKCS11_KEY* key);
int PKCS11_sign_GOST3410(const unsigned char* hash, unsigned long hash_len, unsigned char* sig,
                         unsigned long* siglen, const PKCS11_KEY* key, unsigned long hash_type);
int PKCS11_VKO_GOST3410(const unsigned char* pub, unsigned long pub_len, const unsigned char* ukm,
                        unsigned long ukm_len, unsigned char* out, unsigned long* out_len,
                        const PKCS11_KEY* key, unsigned long key_alg);
int PKCS11_digest_init(PKCS11_TOKEN* token, unsigned long hash_type, int form);
int PKCS11_digest_update(PKCS11_TOKEN* token, unsigned char* data, unsigned int len);
int PKCS11_digest_final(PKCS11_TOKEN* token, unsigned char* md, unsigned long* len);
int PKCS11_symmetric_encrypt(PKCS11_TOKEN* token, unsigned long key, unsigned char* in, unsigned long in_len,
                             unsigned char* out, unsigned long* out_len, unsigned char* iv,
                             unsigned long iv_len);
int PKCS11_symmetric_decrypt(PKCS11_TOKEN* token, unsigned long key, unsigned char* in, unsigned long in_len,
                             unsigned char* out, unsigned long* out_len, unsigned char* iv,
                             unsigned long iv_len);
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN* token, char* label, unsigned long label_len,
                                       unsigned long* handle);
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN* token, char* label, unsigned long label_len,
                                    unsigned long* handles, unsigned long* count, unsigned long max_count);

/* ---- Vendor extended functions ---- */
int PKCS11_format_token(PKCS11_SLOT* slot, const char* so_pin, unsigned long so_pin_len, const char* user_pin,
                        unsigned long user_pin_len, const char* label, unsigned long label_len);
int PKCS11_get_journal(PKCS11_SLOT* slot, unsigned char* buf, unsigned long* len);
int PKCS11_change_pin2(PKCS11_SLOT* slot);
int PKCS11_unblock_user_pin(PKCS11_SLOT* slot);
int PKCS11_get_token_info(PKCS11_SLOT* slot, PKCS11_token_info_st* info);
int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT* slot, PKCS11_token_supported_mechanisms_st* mechs);

/* ---- Token RSA method ---- */
int PKCS11_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
int PKCS11_private_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
RSA_METHOD* PKCS11_get_rsa_method(void);

#ifdef __cplusplus
}
#endif

#endif /* KL_LIBP11_H */
