/*
 * Token session data shared by the token library and the klgost engine.
 *
 * kl_ge_session_data: a slot's function list and session handle, handed to
 * the engine with the SET_SESSION control command for token digests.
 *
 * kl_ge_p11_session: the reference-counted, locked session wrapper that each
 * token key carries in its key data record; signing and key unwrapping hold
 * its lock over their whole PKCS#11 call sequence.
 *
 * kl_ge_key_data: the key data record hung at ex-data index 0 of a token
 * key's EC (GOST) or RSA key: the wrapper and the key's object handle.
 */
#ifndef KLGOST_P11_SESSION_H
#define KLGOST_P11_SESSION_H

#include <klpkcs11.h>
#include <openssl/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kl_ge_session_data_st {
    CK_FUNCTION_LIST_PTR funcs;
    CK_SESSION_HANDLE session;
} kl_ge_session_data;

typedef struct kl_ge_p11_session_st {
    int refcount;        /* 1 when created */
    CRYPTO_RWLOCK* lock; /* only ever taken for writing */
    CK_FUNCTION_LIST_PTR funcs;
    KL_EXT_FUNCTION_LIST_PTR ext_funcs;
    CK_SESSION_HANDLE session;
} kl_ge_p11_session;

typedef struct kl_ge_key_data_st {
    kl_ge_p11_session* session;
    CK_OBJECT_HANDLE object;
} kl_ge_key_data;

/* A new wrapper with reference count 1, or NULL. */
kl_ge_p11_session* kl_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR funcs, KL_EXT_FUNCTION_LIST_PTR ext_funcs,
                                          CK_SESSION_HANDLE session);
/* Drops one reference; the last one closes the wrapped session and frees the wrapper. NULL: nothing. */
void kl_ge_p11_session_free(kl_ge_p11_session* s);
/* Adds one reference: 1 when it succeeded and the new count is above 1, else 0. */
int kl_ge_p11_session_up_ref(kl_ge_p11_session* s);
/* Take (for writing) and release the wrapper's lock: 1 or 0. */
int kl_ge_p11_session_lock(kl_ge_p11_session* s);
int kl_ge_p11_session_unlock(kl_ge_p11_session* s);

#ifdef __cplusplus
}

namespace klgost {

/* Holds a wrapper's lock from construction to the end of its scope, so that
 * every way out of a token call sequence releases it. locked() tells whether
 * the lock was taken; unlock() releases it early and answers the release's
 * result (1 or 0). */
class SessionLock {
public:
    explicit SessionLock(kl_ge_p11_session* s)
        : m_session(kl_ge_p11_session_lock(s) ? s : nullptr) {}
    ~SessionLock() { unlock(); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    bool locked() const { return m_session != nullptr; }
    int unlock() {
        kl_ge_p11_session* s = m_session;
        m_session = nullptr;
        return s != nullptr ? kl_ge_p11_session_unlock(s) : 0;
    }

private:
    kl_ge_p11_session* m_session;
};

}  // namespace klgost
#endif

#endif /* KLGOST_P11_SESSION_H */
