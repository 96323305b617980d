// Reference-counted session wrapper of a token key.
#include "p11_session.h"

extern "C" {

// The wrapper starts at reference count 1. If the lock cannot be created, the wrapper is freed but
// the session is not closed, so the caller still owns the handle.
kl_ge_p11_session* kl_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR funcs, KL_EXT_FUNCTION_LIST_PTR ext_funcs,
                                          CK_SESSION_HANDLE session) {
    auto* s = static_cast<kl_ge_p11_session*>(OPENSSL_zalloc(sizeof(kl_ge_p11_session)));
    if (s == nullptr) return nullptr;
    s->refcount = 1;
    s->funcs = funcs;
    s->ext_funcs = ext_funcs;
    s->session = session;
    s->lock = CRYPTO_THREAD_lock_new();
    if (s->lock == nullptr) {
        OPENSSL_free(s);
        return nullptr;
    }
    return s;
}

// Reads the count after the decrement: 2 becomes 1 and returns, while 1 becomes 0 and tears down.
// If the atomic add fails, nothing is freed. A wrapper without a function list frees itself
// without closing any session.
void kl_ge_p11_session_free(kl_ge_p11_session* s) {
    if (s == nullptr) return;
    int count = 0;
    if (!CRYPTO_atomic_add(&s->refcount, -1, &count, s->lock)) return;
    if (count > 0) return;
    if (s->funcs != nullptr) s->funcs->C_CloseSession(s->session);
    CRYPTO_THREAD_lock_free(s->lock);
    OPENSSL_free(s);
}

// Taking a reference from 1 gives 2 and answers 1. A result of 1 means the count was 0, a wrapper
// already being torn down, so the call answers 0.
int kl_ge_p11_session_up_ref(kl_ge_p11_session* s) {
    if (s == nullptr) return 0;
    int count = 0;
    return CRYPTO_atomic_add(&s->refcount, 1, &count, s->lock) && count > 1 ? 1 : 0;
}

// The lock is only ever taken for writing, so holders exclude one another completely.
int kl_ge_p11_session_lock(kl_ge_p11_session* s) {
    return s != nullptr && CRYPTO_THREAD_write_lock(s->lock) ? 1 : 0;
}

int kl_ge_p11_session_unlock(kl_ge_p11_session* s) {
    return s != nullptr && CRYPTO_THREAD_unlock(s->lock) ? 1 : 0;
}

}  // extern "C"
