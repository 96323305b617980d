// Forwards every seam operation unchanged to the token library function of
// the same name; the token library's errors stay on OpenSSL's queue.
#include "Libp11Wrapper.h"

namespace {
// The one object that instance() hands out: null before the first call and again after release().
Libp11Wrapper* g_instance = nullptr;
}

// Builds a Libp11Implementation on the first call and returns that same pointer on every later
// call; after release() the next call builds a fresh one.
Libp11Wrapper* Libp11Wrapper::instance() {
    if (!g_instance) g_instance = new Libp11Implementation;
    return g_instance;
}

// Deletes the shared object and clears the pointer, so a second call deletes nothing and the next
// instance() builds anew; pointers taken before the call are left dangling and must not be used.
void Libp11Wrapper::release() {
    delete g_instance;
    g_instance = nullptr;
}

// The context made here goes to CTX_init_args and CTX_load before any slot or token call, and at
// the end to CTX_unload and CTX_free.
PKCS11_ctx_st* Libp11Implementation::CTX_new() const {
    return PKCS11_CTX_new();
}

// Must come before CTX_load: the arguments are handed to the module's C_Initialize when it loads.
void Libp11Implementation::CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const {
    PKCS11_CTX_init_args(ctx, args);
}

// libp11 gives 0 on success and a negative value on failure; the value is passed through
// unchanged.
int Libp11Implementation::CTX_load(PKCS11_ctx_st* ctx, const char* path) const {
    return PKCS11_CTX_load(ctx, path);
}

int Libp11Implementation::CTX_unload(PKCS11_ctx_st* ctx) const {
    return PKCS11_CTX_unload(ctx);
}

void Libp11Implementation::CTX_free(PKCS11_ctx_st* ctx) const {
    PKCS11_CTX_free(ctx);
}

// The library allocates the slot array and sets count. That same array and count are later given
// back through release_all_slots.
int Libp11Implementation::enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                          unsigned int* count) const {
    return PKCS11_enumerate_slots(ctx, slots, count);
}

int Libp11Implementation::enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                                  unsigned int* count) const {
    return PKCS11_enumerate_changed_slots(ctx, slots, count);
}

void Libp11Implementation::swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const {
    PKCS11_swap_slots(a, b);
}

// The number the PKCS#11 module itself uses for this slot.
unsigned long Libp11Implementation::get_slotid_from_slot(PKCS11_slot_st* slot) const {
    return PKCS11_get_slotid_from_slot(slot);
}

void Libp11Implementation::release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const {
    PKCS11_release_slot(ctx, slot);
}

void Libp11Implementation::release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                                             unsigned int count) const {
    PKCS11_release_all_slots(ctx, slots, count);
}

int Libp11Implementation::enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                                         unsigned int* count) const {
    return PKCS11_enumerate_keys(token, keys, count);
}

int Libp11Implementation::change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const {
    return PKCS11_change_pin(slot, oldPin, newPin);
}

// A nonzero so logs in as the security officer; zero logs in as the normal user.
int Libp11Implementation::login(PKCS11_slot_st* slot, int so, const char* pin) const {
    return PKCS11_login(slot, so, pin);
}

int Libp11Implementation::logout(PKCS11_slot_st* slot) const {
    return PKCS11_logout(slot);
}

int Libp11Implementation::generate_GOST_key(PKCS11_token_st* token, const PKCS11_keygen_attr_st* attr) const {
    return PKCS11_generate_GOST_key(token, attr);
}

// Fills exactly length bytes of the caller's buffer, which must be at least that long.
int Libp11Implementation::generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                                          unsigned int length) const {
    return PKCS11_generate_random(slot, buffer, length);
}

int Libp11Implementation::set_key_attr_value(PKCS11_key_st* key, unsigned long type, void* value,
                                             unsigned long length) const {
    return PKCS11_set_key_attr_value(key, type, value, length);
}

int Libp11Implementation::get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* value,
                                             unsigned long* length) const {
    return PKCS11_get_key_attr_value(key, type, value, length);
}

PKCS11_key_st* Libp11Implementation::find_key_by_id(PKCS11_token_st* token, unsigned char* id,
                                                    int length) const {
    return PKCS11_find_key_by_id(token, id, length);
}

EVP_PKEY* Libp11Implementation::get_private_key(PKCS11_key_st* key) const {
    return PKCS11_get_private_key(key);
}

EVP_PKEY* Libp11Implementation::get_public_key(PKCS11_key_st* key) const {
    return PKCS11_get_public_key(key);
}

int Libp11Implementation::open_session(PKCS11_slot_st* slot) const {
    return PKCS11_open_session(slot);
}

int Libp11Implementation::check_session(PKCS11_slot_st* slot) const {
    return PKCS11_check_session(slot);
}

int Libp11Implementation::update_token(PKCS11_slot_st* slot) const {
    return PKCS11_update_token(slot);
}

int Libp11Implementation::delete_key(PKCS11_key_st* key) const {
    return PKCS11_delete_key(key);
}

void Libp11Implementation::reread_objects(PKCS11_token_st* token) const {
    PKCS11_reread_objects(token);
}

// On success, result receives the certificate object as the token stores it.
int Libp11Implementation::store_certificate(PKCS11_token_st* token, X509* x509, char* label,
                                            unsigned char* id, unsigned long idLength, unsigned long category,
                                            PKCS11_cert_st** result) const {
    return PKCS11_store_certificate(token, x509, label, id, idLength, category, result);
}

int Libp11Implementation::enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                                          unsigned int* count) const {
    return PKCS11_enumerate_certs(token, certs, count);
}

PKCS11_cert_st* Libp11Implementation::find_cert_by_id_and_subject(PKCS11_token_st* token, unsigned char* id,
                                                                  int idLength, unsigned char* subject,
                                                                  int subjectLength) const {
    return PKCS11_find_cert_by_id_and_subject(token, id, idLength, subject, subjectLength);
}

PKCS11_cert_st* Libp11Implementation::find_cert_by_digest(PKCS11_token_st* token, unsigned char* digest,
                                                          int length) const {
    return PKCS11_find_cert_by_digest(token, digest, length);
}

int Libp11Implementation::delete_cert(PKCS11_cert_st* cert) const {
    return PKCS11_delete_cert(cert);
}

// The key is an unsigned long handle, of the kind that generate_gost_symmetric_key and
// find_secret_key_by_label write out, not a PKCS11_key_st.
int Libp11Implementation::symmetric_encrypt(PKCS11_token_st* token, unsigned long key, unsigned char* in,
                                            unsigned long inLength, unsigned char* out,
                                            unsigned long* outLength, unsigned char* iv,
                                            unsigned long ivLength) const {
    return PKCS11_symmetric_encrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

int Libp11Implementation::symmetric_decrypt(PKCS11_token_st* token, unsigned long key, unsigned char* in,
                                            unsigned long inLength, unsigned char* out,
                                            unsigned long* outLength, unsigned char* iv,
                                            unsigned long ivLength) const {
    return PKCS11_symmetric_decrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

// The handles array must have room for maxCount entries, and count receives the number of handles
// written into it.
int Libp11Implementation::find_secret_key_by_label(PKCS11_token_st* token, char* label,
                                                   unsigned long labelLength, unsigned long* handles,
                                                   unsigned long* count, unsigned long maxCount) const {
    return PKCS11_find_secret_key_by_label(token, label, labelLength, handles, count, maxCount);
}

int Libp11Implementation::generate_gost_symmetric_key(PKCS11_token_st* token, char* label,
                                                      unsigned long labelLength,
                                                      unsigned long* handle) const {
    return PKCS11_generate_gost_symmetric_key(token, label, labelLength, handle);
}

// Unlike most calls here, signing and VKO take no token or slot: they reach the token through the
// key object alone.
int Libp11Implementation::sign_GOST3410(const unsigned char* hash, unsigned long hashLength,
                                        unsigned char* signature, unsigned long* signatureLength,
                                        const PKCS11_key_st* key, unsigned long hashType) const {
    return PKCS11_sign_GOST3410(hash, hashLength, signature, signatureLength, key, hashType);
}

int Libp11Implementation::VKO_GOST3410(const unsigned char* publicValue, unsigned long publicLength,
                                       const unsigned char* ukm, unsigned long ukmLength, unsigned char* out,
                                       unsigned long* outLength, const PKCS11_key_st* key,
                                       unsigned long keyAlgorithm) const {
    return PKCS11_VKO_GOST3410(publicValue, publicLength, ukm, ukmLength, out, outLength, key, keyAlgorithm);
}

// One digest is digest_init, then any number of digest_update calls, then digest_final, all on the
// same token.
int Libp11Implementation::digest_init(PKCS11_token_st* token, unsigned long hashType, int form) const {
    return PKCS11_digest_init(token, hashType, form);
}

int Libp11Implementation::digest_update(PKCS11_token_st* token, unsigned char* data,
                                        unsigned int length) const {
    return PKCS11_digest_update(token, data, length);
}

int Libp11Implementation::digest_final(PKCS11_token_st* token, unsigned char* digest,
                                       unsigned long* length) const {
    return PKCS11_digest_final(token, digest, length);
}

int Libp11Implementation::get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer,
                                                    unsigned long length) const {
    return PKCS11_get_GOST_public_key_value(key, buffer, length);
}

// The PINs and the label go with explicit lengths, whereas login, change_pin and init_pin take
// NUL-terminated strings.
int Libp11Implementation::format_token(PKCS11_slot_st* slot, const char* soPin, unsigned long soPinLength,
                                       const char* userPin, unsigned long userPinLength, const char* label,
                                       unsigned long labelLength) const {
    return PKCS11_format_token(slot, soPin, soPinLength, userPin, userPinLength, label, labelLength);
}

int Libp11Implementation::get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                                      unsigned long* length) const {
    return PKCS11_get_journal(slot, buffer, length);
}

int Libp11Implementation::change_pin2(PKCS11_slot_st* slot) const {
    return PKCS11_change_pin2(slot);
}

int Libp11Implementation::generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                                           const PKCS11_keygen_attr_st* attr) const {
    return PKCS11_generate_RSA_key(token, bits, attr);
}

// The arguments keep the order of OpenSSL's RSA_private_encrypt: input length, input, output
// buffer, key, padding.
int Libp11Implementation::private_encrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                                          int padding) const {
    return PKCS11_private_encrypt(length, from, to, rsa, padding);
}

int Libp11Implementation::get_key_size(PKCS11_key_st* key) const {
    return PKCS11_get_key_size(key);
}

// Fills the caller's info struct in place.
int Libp11Implementation::get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const {
    return PKCS11_get_token_info(slot, info);
}

kl_ge_session_data* Libp11Implementation::get_kl_ge_session_data(PKCS11_slot_st* slot) const {
    return PKCS11_get_kl_ge_session_data(slot);
}

int Libp11Implementation::get_token_supported_mechanisms(
    PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const {
    return PKCS11_get_token_supported_mechanisms(slot, mechanisms);
}

int Libp11Implementation::unblock_user_pin(PKCS11_slot_st* slot) const {
    return PKCS11_unblock_user_pin(slot);
}

int Libp11Implementation::init_pin(PKCS11_token_st* token, const char* pin) const {
    return PKCS11_init_pin(token, pin);
}
