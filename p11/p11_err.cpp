// Error library of the token library: its run-time library number, the texts
// registered with OpenSSL and the mapping of PKCS#11 results to reasons.
//
// OpenSSL 3 no longer packs a function code into an error value, so function
// texts cannot be registered under the library. Each entry instead carries the
// text of its function (or "func(N)" for the codes without one) as the
// function name passed with the error; library number and reason are exact.

#include "libp11-int.h"

namespace {

int libNumber = 0;
bool textsLoaded = false;

struct FunctionText {
    int code;
    const char* text;
};

// Function codes and their texts; codes without text are shown as "func(N)".
const FunctionText kFunctions[] = {
    {1, "PKCS11_CTX_load"},
    {2, "PKCS11_enum_slots"},
    {3, "PKCS11_check_token"},
    {4, "PKCS11_open_session"},
    {5, "PKCS11_login"},
    {6, "PKCS11_enum_keys"},
    {7, "PKCS11_get_key"},
    {8, "PKCS11_rsa_decrypt"},
    {9, "PKCS11_rsa_encrypt"},
    {10, "PKCS11_rsa_sign"},
    {11, "PKCS11_rsa_verify"},
    {12, "PKCS11_enum_certs"},
    {13, "PKCS11_init_token"},
    {14, "PKCS11_init_pin"},
    {15, "PKCS11_logout"},
    {16, "PKCS11_store_private_key"},
    {17, "PKCS11_generate_key"},
    {18, "PKCS11_store_public_key"},
    {19, "PKCS11_store_certificate"},
    {22, "PKCS11_change_pin"},
    {23, "PKCS11_get_session_info"},
    {25, "PKCS11_delete_key"},
    {32, "pkey_gost01_cp_sign"},
    {33, "PKCS11_VKO_compute_key"},
    {34, "PKCS11_key_wrap"},
    {36, "PKCS11_key_unwrap"},
    {38, "PKCS11_symmetric_encrypt"},
    {39, "PKCS11_symmetric_decrypt"},
    {40, "PKCS11_find_secret_key_by_label"},
    {41, "PKCS11_generate_gost_symmetric_key"},
    {42, "PKCS11_delete_symmetric_key"},
    {43, "PKCS11_import_symmetric_key"},
    {44, "PKCS11_digest_init"},
    {45, "PKCS11_digest_update"},
    {46, "PKCS11_digest_final"},
    {48, "PKCS11_format_token"},
    {49, "PKCS11_get_journal"},
    {50, "PKCS11_change_pin2"},
    {51, "PKCS11_find_key_by_id"},
    {57, "PKCS11_wait_for_slot_event"},
    // Codes without a text of their own.
    {20, "func(20)"},
    {21, "func(21)"},
    {24, "func(24)"},
    {26, "func(26)"},
    {27, "func(27)"},
    {28, "func(28)"},
    {35, "func(35)"},
    {47, "func(47)"},
    {54, "func(54)"},
    {55, "func(55)"},
    {56, "func(56)"},
    {58, "func(58)"},
};

// Reason texts: the library's own reasons and the PKCS#11 results, each
// registered under its own value and written by the name of its constant, so
// that number and name cannot drift apart.
// clang-format off
#define KL_P11_REASON(constant, text) {constant, #constant, text}
// clang-format on
const pkcs11_reason_text kReasonTexts[] = {
    KL_P11_REASON(PKCS11_LOAD_MODULE_ERROR, "Unable to load PKCS#11 module"),
    KL_P11_REASON(PKCS11_MODULE_LOADED_ERROR, "Already loaded module for PKCS11 context"),
    KL_P11_REASON(PKCS11_SYMBOL_NOT_FOUND, "Symbol not found in PKCS#11 module"),
    KL_P11_REASON(PKCS11_NOT_SUPPORTED, "Not supported"),
    KL_P11_REASON(PKCS11_NO_SESSION, "No session open"),
    KL_P11_REASON(PKCS11_LOGIN_LOST, "User login lost"),
    KL_P11_REASON(PKCS11_MEM_ERROR, "Insufficient memory"),
    KL_P11_REASON(PKCS11_KEY_NO_ID, "Unable get key ID or key has no ID"),
    KL_P11_REASON(PKCS11_KEY_DUPLICATE_ID, "Multiple keys have the same ID"),
    KL_P11_REASON(PKCS11_KEY_NOT_FOUND, "Key not found in cache"),
    KL_P11_REASON(PKCS11_CERT_DUPLICATE, "Multiple certificates have the same hash"),
    KL_P11_REASON(PKCS11_CERT_NOT_FOUND, "Certificate not found in cache"),
    KL_P11_REASON(PKCS11_TOKEN_CHANGED, "The token in the slot is not the one listed"),
    KL_P11_REASON(CKR_CANCEL, "Cancel"),
    KL_P11_REASON(CKR_HOST_MEMORY, "Host memory error"),
    KL_P11_REASON(CKR_SLOT_ID_INVALID, "Invalid slot ID"),
    KL_P11_REASON(CKR_GENERAL_ERROR, "General Error"),
    KL_P11_REASON(CKR_FUNCTION_FAILED, "Function failed"),
    KL_P11_REASON(CKR_ARGUMENTS_BAD, "Invalid arguments"),
    KL_P11_REASON(CKR_NO_EVENT, "No event"),
    KL_P11_REASON(CKR_NEED_TO_CREATE_THREADS, "Need to create threads"),
    KL_P11_REASON(CKR_CANT_LOCK, "Cannott lock"),
    KL_P11_REASON(CKR_ATTRIBUTE_READ_ONLY, "Attribute read only"),
    KL_P11_REASON(CKR_ATTRIBUTE_SENSITIVE, "Attribute sensitive"),
    KL_P11_REASON(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type invalid"),
    KL_P11_REASON(CKR_ATTRIBUTE_VALUE_INVALID, "Attribute value invalid"),
    KL_P11_REASON(CKR_DATA_INVALID, "Data invalid"),
    KL_P11_REASON(CKR_DATA_LEN_RANGE, "Data len range"),
    KL_P11_REASON(CKR_DEVICE_ERROR, "Device error"),
    KL_P11_REASON(CKR_DEVICE_MEMORY, "Device memory"),
    KL_P11_REASON(CKR_DEVICE_REMOVED, "Device removed"),
    KL_P11_REASON(CKR_ENCRYPTED_DATA_INVALID, "Encrypted data invalid"),
    KL_P11_REASON(CKR_ENCRYPTED_DATA_LEN_RANGE, "Encrypted data len range"),
    KL_P11_REASON(CKR_FUNCTION_CANCELED, "Function canceled"),
    KL_P11_REASON(CKR_FUNCTION_NOT_PARALLEL, "Function not parallel"),
    KL_P11_REASON(CKR_FUNCTION_NOT_SUPPORTED, "Function not supported"),
    KL_P11_REASON(CKR_KEY_HANDLE_INVALID, "Key handle invalid"),
    KL_P11_REASON(CKR_KEY_SIZE_RANGE, "Key size range"),
    KL_P11_REASON(CKR_KEY_TYPE_INCONSISTENT, "Key type inconsistent"),
    KL_P11_REASON(CKR_KEY_NOT_NEEDED, "Key not needed"),
    KL_P11_REASON(CKR_KEY_CHANGED, "Key changed"),
    KL_P11_REASON(CKR_KEY_NEEDED, "Key needed"),
    KL_P11_REASON(CKR_KEY_INDIGESTIBLE, "Key indigestible"),
    KL_P11_REASON(CKR_KEY_FUNCTION_NOT_PERMITTED, "Key function not permitted"),
    KL_P11_REASON(CKR_KEY_NOT_WRAPPABLE, "Key not wrappable"),
    KL_P11_REASON(CKR_KEY_UNEXTRACTABLE, "Key unextractable"),
    KL_P11_REASON(CKR_MECHANISM_INVALID, "Mechanism invalid"),
    KL_P11_REASON(CKR_MECHANISM_PARAM_INVALID, "Mechanism param invalid"),
    KL_P11_REASON(CKR_OBJECT_HANDLE_INVALID, "Object handle invalid"),
    KL_P11_REASON(CKR_OPERATION_ACTIVE, "Operation active"),
    KL_P11_REASON(CKR_OPERATION_NOT_INITIALIZED, "Operation not initialized"),
    KL_P11_REASON(CKR_PIN_INCORRECT, "PIN incorrect"),
    KL_P11_REASON(CKR_PIN_INVALID, "PIN invalid"),
    KL_P11_REASON(CKR_PIN_LEN_RANGE, "Invalid PIN length"),
    KL_P11_REASON(CKR_PIN_EXPIRED, "PIN expired"),
    KL_P11_REASON(CKR_PIN_LOCKED, "PIN locked"),
    KL_P11_REASON(CKR_SESSION_CLOSED, "Session closed"),
    KL_P11_REASON(CKR_SESSION_COUNT, "Session count"),
    KL_P11_REASON(CKR_SESSION_HANDLE_INVALID, "Session handle invalid"),
    KL_P11_REASON(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "Session parallel not supported"),
    KL_P11_REASON(CKR_SESSION_READ_ONLY, "Session read only"),
    KL_P11_REASON(CKR_SESSION_EXISTS, "Session exists"),
    KL_P11_REASON(CKR_SESSION_READ_ONLY_EXISTS, "Read-only session exists"),
    KL_P11_REASON(CKR_SESSION_READ_WRITE_SO_EXISTS, "Read/write SO session exists"),
    KL_P11_REASON(CKR_SIGNATURE_INVALID, "Signature invalid"),
    KL_P11_REASON(CKR_SIGNATURE_LEN_RANGE, "Signature len range"),
    KL_P11_REASON(CKR_TEMPLATE_INCOMPLETE, "Incomplete template"),
    KL_P11_REASON(CKR_TEMPLATE_INCONSISTENT, "Inconsistent template"),
    KL_P11_REASON(CKR_TOKEN_NOT_PRESENT, "No PKCS#11 token present"),
    KL_P11_REASON(CKR_TOKEN_NOT_RECOGNIZED, "PKCS#11 token not recognized"),
    KL_P11_REASON(CKR_TOKEN_WRITE_PROTECTED, "Token write protected"),
    KL_P11_REASON(CKR_UNWRAPPING_KEY_HANDLE_INVALID, "Unwrapping key handle invalid"),
    KL_P11_REASON(CKR_UNWRAPPING_KEY_SIZE_RANGE, "Unwrapping key size range"),
    KL_P11_REASON(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "Unwrapping key type inconsistent"),
    KL_P11_REASON(CKR_USER_ALREADY_LOGGED_IN, "User already logged in"),
    KL_P11_REASON(CKR_USER_NOT_LOGGED_IN, "User not logged in"),
    KL_P11_REASON(CKR_USER_PIN_NOT_INITIALIZED, "User pin not initialized"),
    KL_P11_REASON(CKR_USER_TYPE_INVALID, "User type invalid"),
    KL_P11_REASON(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "User another is already logged in"),
    KL_P11_REASON(CKR_USER_TOO_MANY_TYPES, "User too many types"),
    KL_P11_REASON(CKR_WRAPPED_KEY_INVALID, "Wrapped key invalid"),
    KL_P11_REASON(CKR_WRAPPED_KEY_LEN_RANGE, "Wrapped key len range"),
    KL_P11_REASON(CKR_WRAPPING_KEY_HANDLE_INVALID, "Wrapping key handle invalid"),
    KL_P11_REASON(CKR_WRAPPING_KEY_SIZE_RANGE, "Wrapping key size range"),
    KL_P11_REASON(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "Wrapping key type inconsistent"),
    KL_P11_REASON(CKR_RANDOM_SEED_NOT_SUPPORTED, "Random seed not supported"),
    KL_P11_REASON(CKR_RANDOM_NO_RNG, "Random no rng"),
    KL_P11_REASON(CKR_DOMAIN_PARAMS_INVALID, "Domain params invalid"),
    KL_P11_REASON(CKR_BUFFER_TOO_SMALL, "Buffer too small"),
    KL_P11_REASON(CKR_SAVED_STATE_INVALID, "Saved state invalid"),
    KL_P11_REASON(CKR_INFORMATION_SENSITIVE, "Information sensitive"),
    KL_P11_REASON(CKR_STATE_UNSAVEABLE, "State unsaveable"),
    KL_P11_REASON(CKR_CRYPTOKI_NOT_INITIALIZED, "Cryptoki not initialized"),
    KL_P11_REASON(CKR_CRYPTOKI_ALREADY_INITIALIZED, "Cryptoki already initialized"),
    KL_P11_REASON(CKR_MUTEX_BAD, "Mutex bad"),
    KL_P11_REASON(CKR_MUTEX_NOT_LOCKED, "Mutex not locked"),
};
#undef KL_P11_REASON

constexpr size_t kReasonCount = sizeof kReasonTexts / sizeof kReasonTexts[0];

// The texts as OpenSSL takes them: it keeps pointers into the array and patches
// the library number into each entry, so the array lives for the process.
ERR_STRING_DATA* reasonStrings() {
    static ERR_STRING_DATA strings[kReasonCount + 1] = {};
    static bool filled = false;
    if (!filled) {
        for (size_t i = 0; i < kReasonCount; ++i)
            strings[i] = {ERR_PACK(0, 0, kReasonTexts[i].reason), kReasonTexts[i].text};
        filled = true;
    }
    return strings;
}

const char* functionText(int code) {
    for (const FunctionText& f : kFunctions)
        if (f.code == code) return f.text;
    return "func(?)";
}

}  // namespace

const pkcs11_reason_text* pkcs11_reason_texts(size_t* count) {
    *count = kReasonCount;
    return kReasonTexts;
}

extern "C" {

int get_libp11_lib_error_code(void) {
    if (libNumber == 0) libNumber = ERR_get_next_error_library();
    return libNumber;
}

int ERR_load_PKCS11_strings(void) {
    int lib = get_libp11_lib_error_code();
    if (!textsLoaded) {
        // The library's own text is keyed by the packed library number alone;
        // OpenSSL stops patching a table at its first zero entry.
        static ERR_STRING_DATA libraryText[] = {{0, "PKCS11 library"}, {0, nullptr}};
        libraryText[0].error = ERR_PACK(lib, 0, 0);
        ERR_load_strings(0, libraryText);
        ERR_load_strings(lib, reasonStrings());
        textsLoaded = true;
    }
    return 1;
}

void ERR_libp11_error(int function, int reason, const char* file, int line) {
    int lib = get_libp11_lib_error_code();
    ERR_new();
    ERR_set_debug(file, line, functionText(function));
    ERR_set_error(lib, reason, nullptr);
}

int pkcs11_map_error(CK_RV rv) {
    // Standard results are their own reasons; the vendor's values follow the
    // library's own reasons; anything else beyond the standard range is a
    // general error.
    if (rv <= CKR_VENDOR_DEFINED) return static_cast<int>(rv);
    if (rv <= CKR_KL_VENDOR_LAST)
        return PKCS11_VENDOR_REASON_FIRST + static_cast<int>(rv - CKR_KL_VENDOR_FIRST);
    return static_cast<int>(CKR_GENERAL_ERROR);
}

}  // extern "C"
