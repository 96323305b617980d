// A GoogleMock stand-in for the token library seam.
#pragma once

#include <gmock/gmock.h>

#include "Libp11Wrapper.h"

// Each method overrides a const virtual of Libp11Wrapper; because override is given, a signature
// that drifts from the base fails to compile instead of quietly declaring a new method. A method
// with no ON_CALL or EXPECT_CALL returns its type's default value: 0 for int, nullptr for
// pointers, nothing for void.
class MockLibp11 : public Libp11Wrapper {
public:
    // FakeModule::wire makes this return the address of its own context member, so the pointer
    // stays valid only while that FakeModule lives; left unwired, it returns nullptr.
    MOCK_METHOD(PKCS11_ctx_st*, CTX_new, (), (const, override));
    MOCK_METHOD(void, CTX_init_args, (PKCS11_ctx_st * ctx, const char* args), (const, override));
    MOCK_METHOD(int, CTX_load, (PKCS11_ctx_st * ctx, const char* path), (const, override));
    MOCK_METHOD(int, CTX_unload, (PKCS11_ctx_st * ctx), (const, override));
    MOCK_METHOD(void, CTX_free, (PKCS11_ctx_st * ctx), (const, override));
    // The array and count are out-parameters. Under FakeModule the array is built afresh from its
    // present list on each call, or is nullptr with a count of 0 when the list is empty; the 0
    // returned is the success value.
    MOCK_METHOD(int, enumerate_slots, (PKCS11_ctx_st * ctx, PKCS11_slot_st** slots, unsigned int* count),
                (const, override));
    // FakeModule answers with its changed list and then clears it, so a second call without
    // refilling reports nothing: changed holding slots 3 and 5 gives a count of 2, then a count of
    // 0.
    MOCK_METHOD(int, enumerate_changed_slots,
                (PKCS11_ctx_st * ctx, PKCS11_slot_st** slots, unsigned int* count), (const, override));
    // The FakeModule action swaps the two records whole, _private pointers included, so the id
    // each record reports moves with it.
    MOCK_METHOD(void, swap_slots, (PKCS11_slot_st * a, PKCS11_slot_st* b), (const, override));
    // FakeModule reads the id through the slot's _private pointer, so the slot must come from one
    // of its arrays; a zeroed record would have that null pointer dereferenced.
    MOCK_METHOD(unsigned long, get_slotid_from_slot, (PKCS11_slot_st * slot), (const, override));
    // FakeModule logs the slot's id in releasedSlots, then resets the record to a
    // value-initialized slot, so asking that record for its id afterwards would read a null
    // _private.
    MOCK_METHOD(void, release_slot, (PKCS11_ctx_st * ctx, PKCS11_slot_st* slot), (const, override));
    // FakeModule logs count in releasedArrays and frees the array with delete[], matching the
    // new[] that built it; it must get only arrays the fake made, each once. The nullptr handed
    // out for an empty listing passes through delete[] harmlessly.
    MOCK_METHOD(void, release_all_slots, (PKCS11_ctx_st * ctx, PKCS11_slot_st* slots, unsigned int count),
                (const, override));
    // From here on FakeModule wires nothing; a test needing a result other than 0 or nullptr sets
    // one with ON_CALL or EXPECT_CALL.
    MOCK_METHOD(int, enumerate_keys, (PKCS11_token_st * token, PKCS11_key_st** keys, unsigned int* count),
                (const, override));
    MOCK_METHOD(int, change_pin, (PKCS11_slot_st * slot, const char* oldPin, const char* newPin),
                (const, override));
    MOCK_METHOD(int, login, (PKCS11_slot_st * slot, int so, const char* pin), (const, override));
    MOCK_METHOD(int, logout, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, generate_GOST_key, (PKCS11_token_st * token, const PKCS11_keygen_attr_st* attr),
                (const, override));
    MOCK_METHOD(int, generate_random, (PKCS11_slot_st * slot, unsigned char* buffer, unsigned int length),
                (const, override));
    MOCK_METHOD(int, set_key_attr_value,
                (PKCS11_key_st * key, unsigned long type, void* value, unsigned long length),
                (const, override));
    MOCK_METHOD(int, get_key_attr_value,
                (PKCS11_key_st * key, unsigned long type, void* value, unsigned long* length),
                (const, override));
    MOCK_METHOD(PKCS11_key_st*, find_key_by_id, (PKCS11_token_st * token, unsigned char* id, int length),
                (const, override));
    // Whatever pointer an action returns goes to the caller as it is; the mock itself neither
    // allocates nor frees keys.
    MOCK_METHOD(EVP_PKEY*, get_private_key, (PKCS11_key_st * key), (const, override));
    MOCK_METHOD(EVP_PKEY*, get_public_key, (PKCS11_key_st * key), (const, override));
    MOCK_METHOD(int, open_session, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, check_session, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, update_token, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(void, reread_objects, (PKCS11_token_st * token), (const, override));
    MOCK_METHOD(int, delete_key, (PKCS11_key_st * key), (const, override));
    MOCK_METHOD(int, store_certificate,
                (PKCS11_token_st * token, X509* x509, char* label, unsigned char* id, unsigned long idLength,
                 unsigned long category, PKCS11_cert_st** result),
                (const, override));
    MOCK_METHOD(int, enumerate_certs, (PKCS11_token_st * token, PKCS11_cert_st** certs, unsigned int* count),
                (const, override));
    MOCK_METHOD(PKCS11_cert_st*, find_cert_by_id_and_subject,
                (PKCS11_token_st * token, unsigned char* id, int idLength, unsigned char* subject,
                 int subjectLength),
                (const, override));
    MOCK_METHOD(PKCS11_cert_st*, find_cert_by_digest,
                (PKCS11_token_st * token, unsigned char* digest, int length), (const, override));
    MOCK_METHOD(int, delete_cert, (PKCS11_cert_st * cert), (const, override));
    MOCK_METHOD(int, symmetric_encrypt,
                (PKCS11_token_st * token, unsigned long key, unsigned char* in, unsigned long inLength,
                 unsigned char* out, unsigned long* outLength, unsigned char* iv, unsigned long ivLength),
                (const, override));
    MOCK_METHOD(int, symmetric_decrypt,
                (PKCS11_token_st * token, unsigned long key, unsigned char* in, unsigned long inLength,
                 unsigned char* out, unsigned long* outLength, unsigned char* iv, unsigned long ivLength),
                (const, override));
    MOCK_METHOD(int, find_secret_key_by_label,
                (PKCS11_token_st * token, char* label, unsigned long labelLength, unsigned long* handles,
                 unsigned long* count, unsigned long maxCount),
                (const, override));
    MOCK_METHOD(int, generate_gost_symmetric_key,
                (PKCS11_token_st * token, char* label, unsigned long labelLength, unsigned long* handle),
                (const, override));
    // Lengths such as signatureLength and outLength are pointers, so an action reporting a size
    // writes through them, as FakeModule's listing actions do with count.
    MOCK_METHOD(int, sign_GOST3410,
                (const unsigned char* hash, unsigned long hashLength, unsigned char* signature,
                 unsigned long* signatureLength, const PKCS11_key_st* key, unsigned long hashType),
                (const, override));
    MOCK_METHOD(int, VKO_GOST3410,
                (const unsigned char* publicValue, unsigned long publicLength, const unsigned char* ukm,
                 unsigned long ukmLength, unsigned char* out, unsigned long* outLength,
                 const PKCS11_key_st* key, unsigned long keyAlgorithm),
                (const, override));
    MOCK_METHOD(int, digest_init, (PKCS11_token_st * token, unsigned long hashType, int form),
                (const, override));
    MOCK_METHOD(int, digest_update, (PKCS11_token_st * token, unsigned char* data, unsigned int length),
                (const, override));
    MOCK_METHOD(int, digest_final, (PKCS11_token_st * token, unsigned char* digest, unsigned long* length),
                (const, override));
    MOCK_METHOD(int, get_GOST_public_key_value,
                (PKCS11_key_st * key, unsigned char* buffer, unsigned long length), (const, override));
    MOCK_METHOD(int, format_token,
                (PKCS11_slot_st * slot, const char* soPin, unsigned long soPinLength, const char* userPin,
                 unsigned long userPinLength, const char* label, unsigned long labelLength),
                (const, override));
    MOCK_METHOD(int, get_journal, (PKCS11_slot_st * slot, unsigned char* buffer, unsigned long* length),
                (const, override));
    MOCK_METHOD(int, change_pin2, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, generate_RSA_key,
                (PKCS11_token_st * token, unsigned int bits, const PKCS11_keygen_attr_st* attr),
                (const, override));
    MOCK_METHOD(int, private_encrypt,
                (int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding),
                (const, override));
    MOCK_METHOD(int, get_key_size, (PKCS11_key_st * key), (const, override));
    MOCK_METHOD(int, get_token_info, (PKCS11_slot_st * slot, PKCS11_token_info_st* info), (const, override));
    MOCK_METHOD(kl_ge_session_data*, get_kl_ge_session_data, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, get_token_supported_mechanisms,
                (PKCS11_slot_st * slot, PKCS11_token_supported_mechanisms_st* mechanisms), (const, override));
    MOCK_METHOD(int, unblock_user_pin, (PKCS11_slot_st * slot), (const, override));
    MOCK_METHOD(int, init_pin, (PKCS11_token_st * token, const char* pin), (const, override));
};
