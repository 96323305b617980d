// Error codes that pages see, one enumeration shared by every layer above the
// token library, declared from one table: each code's name is written once,
// beside its number. The codes published to pages are listed in the order the
// error codes object registers them, under the names pages read; the codes
// produced without a published name get descriptive names of their own.
#pragma once

// X(name, code): the enumerator KL_PC_<name>, published to pages as "<name>".
#define KL_PC_PUBLISHED_ERRORS(X)                                                                            \
    X(BAD_PARAMS, 2)                                                                                         \
    X(NOT_ENOUGH_MEMORY, 15)                                                                                 \
    X(FUNCTION_REJECTED, 30)                                                                                 \
    X(FUNCTION_FAILED, 31)                                                                                   \
    X(DEVICE_NOT_FOUND, 3)                                                                                   \
    X(TOKEN_INVALID, 24)                                                                                     \
    X(DEVICE_ERROR, 26)                                                                                      \
    X(CERTIFICATE_CATEGORY_BAD, 5)                                                                           \
    X(CERTIFICATE_EXISTS, 6)                                                                                 \
    X(CERTIFICATE_NOT_FOUND, 22)                                                                             \
    X(CERTIFICATE_HASH_NOT_UNIQUE, 23)                                                                       \
    X(CA_CERTIFICATES_NOT_FOUND, 12)                                                                         \
    X(CERTIFICATE_VERIFICATION_ERROR, 13)                                                                    \
    X(PKCS11_LOAD_FAILED, 14)                                                                                \
    X(CANNOT_SAVE_PIN_IN_CACHE, 90)                                                                          \
    X(PIN_LENGTH_INVALID, 16)                                                                                \
    X(PIN_INCORRECT, 17)                                                                                     \
    X(PIN_LOCKED, 18)                                                                                        \
    X(USER_NOT_LOGGED_IN, 19)                                                                                \
    X(ALREADY_LOGGED_IN, 93)                                                                                 \
    X(PIN_CHANGED, 8)                                                                                        \
    X(SESSION_INVALID, 9)                                                                                    \
    X(ATTRIBUTE_READ_ONLY, 89)                                                                               \
    X(KEY_NOT_FOUND, 20)                                                                                     \
    X(CEK_NOT_AUTHENTIC, 94)                                                                                 \
    X(KEY_ID_NOT_UNIQUE, 21)                                                                                 \
    X(KEY_LABEL_NOT_UNIQUE, 10)                                                                              \
    X(WRONG_KEY_TYPE, 25)                                                                                    \
    X(DATA_INVALID, 27)                                                                                      \
    X(UNSUPPORTED_BY_TOKEN, 28)                                                                              \
    X(KEY_FUNCTION_NOT_PERMITTED, 29)                                                                        \
    X(MECHANISM_INVALID, 147)                                                                                \
    X(ATTRIBUTE_VALUE_INVALID, 98)                                                                           \
    X(BASE64_DECODE_FAILED, 32)                                                                              \
    X(ASN1_ERROR, 33)                                                                                        \
    X(PEM_ERROR, 34)                                                                                         \
    X(X509_UNABLE_TO_GET_ISSUER_CERT, 36)                                                                    \
    X(X509_UNABLE_TO_GET_CRL, 37)                                                                            \
    X(X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 38)                                                             \
    X(X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 39)                                                              \
    X(X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 40)                                                           \
    X(X509_CERT_SIGNATURE_FAILURE, 41)                                                                       \
    X(X509_CRL_SIGNATURE_FAILURE, 42)                                                                        \
    X(X509_CERT_NOT_YET_VALID, 43)                                                                           \
    X(X509_CRL_NOT_YET_VALID, 44)                                                                            \
    X(X509_CERT_HAS_EXPIRED, 45)                                                                             \
    X(X509_CRL_HAS_EXPIRED, 46)                                                                              \
    X(X509_ERROR_IN_CERT_NOT_BEFORE_FIELD, 47)                                                               \
    X(X509_ERROR_IN_CERT_NOT_AFTER_FIELD, 48)                                                                \
    X(X509_ERROR_IN_CRL_LAST_UPDATE_FIELD, 49)                                                               \
    X(X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 50)                                                               \
    X(X509_OUT_OF_MEM, 51)                                                                                   \
    X(X509_DEPTH_ZERO_SELF_SIGNED_CERT, 52)                                                                  \
    X(X509_SELF_SIGNED_CERT_IN_CHAIN, 53)                                                                    \
    X(X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 54)                                                            \
    X(X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 55)                                                              \
    X(X509_CERT_CHAIN_TOO_LONG, 56)                                                                          \
    X(X509_CERT_REVOKED, 57)                                                                                 \
    X(X509_INVALID_CA, 58)                                                                                   \
    X(X509_INVALID_NON_CA, 59)                                                                               \
    X(X509_PATH_LENGTH_EXCEEDED, 60)                                                                         \
    X(X509_PROXY_PATH_LENGTH_EXCEEDED, 61)                                                                   \
    X(X509_PROXY_CERTIFICATES_NOT_ALLOWED, 62)                                                               \
    X(X509_INVALID_PURPOSE, 63)                                                                              \
    X(X509_CERT_UNTRUSTED, 64)                                                                               \
    X(X509_CERT_REJECTED, 65)                                                                                \
    X(X509_APPLICATION_VERIFICATION, 66)                                                                     \
    X(X509_SUBJECT_ISSUER_MISMATCH, 67)                                                                      \
    X(X509_AKID_SKID_MISMATCH, 68)                                                                           \
    X(X509_AKID_ISSUER_SERIAL_MISMATCH, 69)                                                                  \
    X(X509_KEYUSAGE_NO_CERTSIGN, 70)                                                                         \
    X(X509_UNABLE_TO_GET_CRL_ISSUER, 71)                                                                     \
    X(X509_UNHANDLED_CRITICAL_EXTENSION, 72)                                                                 \
    X(X509_KEYUSAGE_NO_CRL_SIGN, 73)                                                                         \
    X(X509_KEYUSAGE_NO_DIGITAL_SIGNATURE, 74)                                                                \
    X(X509_UNHANDLED_CRITICAL_CRL_EXTENSION, 75)                                                             \
    X(X509_INVALID_EXTENSION, 76)                                                                            \
    X(X509_INVALID_POLICY_EXTENSION, 77)                                                                     \
    X(X509_NO_EXPLICIT_POLICY, 78)                                                                           \
    X(X509_DIFFERENT_CRL_SCOPE, 79)                                                                          \
    X(X509_UNSUPPORTED_EXTENSION_FEATURE, 80)                                                                \
    X(X509_UNNESTED_RESOURCE, 81)                                                                            \
    X(X509_PERMITTED_VIOLATION, 82)                                                                          \
    X(X509_EXCLUDED_VIOLATION, 83)                                                                           \
    X(X509_SUBTREE_MINMAX, 84)                                                                               \
    X(X509_UNSUPPORTED_CONSTRAINT_TYPE, 85)                                                                  \
    X(X509_UNSUPPORTED_CONSTRAINT_SYNTAX, 86)                                                                \
    X(X509_UNSUPPORTED_NAME_SYNTAX, 87)                                                                      \
    X(X509_CRL_PATH_VALIDATION_ERROR, 88)                                                                    \
    X(CMS_CERTIFICATE_ALREADY_PRESENT, 91)                                                                   \
    X(CANT_HARDWARE_VERIFY_CMS, 166)                                                                         \
    X(ATTRIBUTE_SENSITIVE, 96)                                                                               \
    X(ATTRIBUTE_TYPE_INVALID, 97)                                                                            \
    X(BUFFER_TOO_SMALL, 99)                                                                                  \
    X(PKCS11_OK, 144)                                                                                        \
    X(PKCS11_CANCEL, 100)                                                                                    \
    X(CANT_LOCK, 101)                                                                                        \
    X(CRYPTOKI_ALREADY_INITIALIZED, 102)                                                                     \
    X(DATA_LEN_RANGE, 103)                                                                                   \
    X(INFORMATION_SENSITIVE, 106)                                                                            \
    X(KEY_HANDLE_INVALID, 112)                                                                               \
    X(KEY_INDIGESTIBLE, 113)                                                                                 \
    X(KEY_NEEDED, 114)                                                                                       \
    X(KEY_NOT_NEEDED, 115)                                                                                   \
    X(KEY_NOT_WRAPPABLE, 116)                                                                                \
    X(KEY_SIZE_RANGE, 117)                                                                                   \
    X(KEY_UNEXTRACTABLE, 118)                                                                                \
    X(PIN_INVALID, 123)                                                                                      \
    X(MECHANISM_PARAM_INVALID, 148)                                                                          \
    X(MUTEX_BAD, 141)                                                                                        \
    X(MUTEX_NOT_LOCKED, 142)                                                                                 \
    X(NEED_TO_CREATE_THREADS, 162)                                                                           \
    X(NEW_PIN_MODE, 163)                                                                                     \
    X(NEXT_OTP, 164)                                                                                         \
    X(NO_EVENT, 165)                                                                                         \
    X(OBJECT_HANDLE_INVALID, 143)                                                                            \
    X(OPERATION_ACTIVE, 145)                                                                                 \
    X(OPERATION_NOT_INITIALIZED, 146)                                                                        \
    X(PIN_EXPIRED, 122)                                                                                      \
    X(RANDOM_NO_RNG, 124)                                                                                    \
    X(RANDOM_SEED_NOT_SUPPORTED, 125)                                                                        \
    X(SAVED_STATE_INVALID, 126)                                                                              \
    X(SESSION_CLOSED, 119)                                                                                   \
    X(SESSION_COUNT, 120)                                                                                    \
    X(SESSION_EXISTS, 121)                                                                                   \
    X(SESSION_PARALLEL_NOT_SUPPORTED, 137)                                                                   \
    X(SESSION_READ_ONLY, 138)                                                                                \
    X(SESSION_READ_ONLY_EXISTS, 139)                                                                         \
    X(SESSION_READ_WRITE_SO_EXISTS, 140)                                                                     \
    X(SIGNATURE_INVALID, 149)                                                                                \
    X(SIGNATURE_LEN_RANGE, 150)                                                                              \
    X(SLOT_ID_INVALID, 151)                                                                                  \
    X(STATE_UNSAVEBLE, 152)                                                                                  \
    X(TEMPLATE_INCOMPLETE, 153)                                                                              \
    X(USER_ANOTHER_ALREADY_LOGGED_IN, 154)                                                                   \
    X(TOKEN_NOT_PRESENT, 130)                                                                                \
    X(TOKEN_NOT_RECOGNIZED, 131)                                                                             \
    X(TOKEN_WRITE_PROTECTED, 132)                                                                            \
    X(UNWRAPPING_KEY_HANDLE_INVALID, 155)                                                                    \
    X(UNWRAPPING_KEY_SIZE_RANGE, 156)                                                                        \
    X(UNWRAPPING_KEY_TYPE_INCONSISTENT, 157)                                                                 \
    X(USER_PIN_NOT_INITIALIZED, 127)                                                                         \
    X(USER_TOO_MANY_TYPES, 128)                                                                              \
    X(USER_TYPE_INVALID, 129)                                                                                \
    X(WRAPPED_KEY_LEN_RANGE, 158)                                                                            \
    X(WRAPPING_KEY_HANDLE_INVALID, 159)                                                                      \
    X(WRAPPING_KEY_SIZE_RANGE, 160)                                                                          \
    X(WRAPPING_KEY_TYPE_INCONSISTENT, 161)                                                                   \
    X(UNKNOWN_KEY_TYPE, 133)                                                                                 \
    X(UNKNOWN_OID, 134)                                                                                      \
    X(WRONG_BIG_NUMBER, 135)                                                                                 \
    X(DIDNOT_FIND_SESSION, 136)                                                                              \
    X(DECRYPT_UNSUCCESSFUL, 167)

// X(name, code): codes without a published name.
#define KL_PC_UNPUBLISHED_ERRORS(X)                                                                          \
    X(DEFAULT_ERROR, 1)                                                                                      \
    X(INTERNAL_ERROR, 11)                                                                                    \
    X(FUNCTION_NOT_PARALLEL, 104)                                                                            \
    X(GENERAL_ERROR, 105)                                                                                    \
    X(DEVICE_REMOVED, 107)                                                                                   \
    X(DOMAIN_PARAMS_INVALID, 108)                                                                            \
    X(ENCRYPTED_DATA_INVALID, 109)                                                                           \
    X(ENCRYPTED_DATA_LEN_RANGE, 110)                                                                         \
    X(FUNCTION_CANCELED, 111)

// Turns each X(name, code) row into one enumerator with its own explicit value and a trailing
// comma, so the two lists can be expanded back to back in one enum body. For example,
// X(PIN_INCORRECT, 17) becomes KL_PC_PIN_INCORRECT = 17, and X(DEFAULT_ERROR, 1) becomes
// KL_PC_DEFAULT_ERROR = 1,. The macro is undefined right after the enum, so the name is free for
// other headers and cannot clash with a later definition.
#define KL_PC_ENUMERATOR(name, code) KL_PC_##name = code,
// The fixed underlying type int keeps the size and signedness of every code the same wherever the
// header is included. Values come only from the numbers written in the rows, never from position,
// so rows can be reordered without changing any code. The numbers are not contiguous: the
// published list starts 2, 15, 30, 31, 3. The compiler accepts two enumerators with the same
// value, so a new row's number has to be checked by hand against both lists. A repeated name,
// however, fails to compile.
enum kl_pc_error_code : int {
    // The published rows expand first, then the unpublished ones, all on this one line. The comma
    // left after the last enumerator is legal, so neither list needs a special final row. Adding a
    // code means adding one X row to the right list and nothing here. Its position inside the enum
    // has no effect on its value.
    KL_PC_PUBLISHED_ERRORS(KL_PC_ENUMERATOR) KL_PC_UNPUBLISHED_ERRORS(KL_PC_ENUMERATOR)
};
#undef KL_PC_ENUMERATOR

// The published codes as data, in registration order.
struct kl_pc_published_error {
    // The row's name, as pages read it, is the macro argument turned into a string literal,
    // without the KL_PC_ prefix. For example, the PIN_LOCKED row gives "PIN_LOCKED". It points
    // into a literal with static storage duration, so it is never freed and stays valid for the
    // whole run.
    const char* name;
    // This is the enumerator itself rather than the number written in the row, so the table's
    // value and the enum's value cannot drift apart. For example, the row for
    // CERTIFICATE_NOT_FOUND holds KL_PC_CERTIFICATE_NOT_FOUND, which is 22.
    kl_pc_error_code code;
};
// Builds one braced row per published code. #name stringizes the bare name, and KL_PC_##name
// pastes the prefix on to name the enumerator. The code argument is not used here; the number
// reaches the row only through the enumerator. Tracing X(SESSION_INVALID, 9) gives
// {"SESSION_INVALID", KL_PC_SESSION_INVALID}, and that enumerator's value is 9. Each row ends in a
// comma, so the rows chain inside the initializer.
#define KL_PC_PUBLISHED_ROW(name, code) {#name, KL_PC_##name},
// Being inline constexpr, the array is one object shared by every translation unit that includes
// the header. It is also usable in constant expressions, so a lookup or size check can run at
// compile time. Its length is deduced from the initializer, so adding or removing a published row
// changes the count with nothing else to edit. Rows follow the macro list, not numeric order: the
// first is {"BAD_PARAMS", 2} and the fifth is {"DEVICE_NOT_FOUND", 3}. A search by code therefore
// has to scan the whole array. Only the published list is expanded here, so codes such as
// KL_PC_DEFAULT_ERROR (1) or KL_PC_DEVICE_REMOVED (107) have no row and no name in this table.
inline constexpr kl_pc_published_error kl_pc_published_errors[] = {
    KL_PC_PUBLISHED_ERRORS(KL_PC_PUBLISHED_ROW)};
#undef KL_PC_PUBLISHED_ROW
