// Error libraries KLGE and GOST of the klgost engine.
#include "engine_err.h"

#include <openssl/err.h>

namespace {

// Pairs a function code with the name that error records carry for it; several rows may share one
// code.
struct FunctionText {
    int code;
    const char* text;
};

// Function texts in load order: a later row replaces an earlier one of the
// same number, so 104 reads "derive" and 105 "unwrap".
const FunctionText KLGE_str_functs[] = {
    {104, "get_algorithm_nid"},
    {100, "get_attr"},
    {105, "get_known_size_attr"},
    {101, "get_paramset_nid"},
    {102, "init_key"},
    {103, "sign"},
    {105, "unwrap"},
    {104, "derive"},
    {106, "digest_init"},
    {107, "digest_update"},
    {108, "digest_final"},
};

// Function names for GOST errors; a code not listed here still yields an error record, but one
// with no function name.
const FunctionText kGostFunctions[] = {
    {GOST_F_PKEY_GOST_ECCP_DECRYPT, "PKEY_GOST_ECCP_DECRYPT"},
};

// Links one PKCS#11 return value to the KLGE reason it is reported as and to that reason's text,
// so a single table drives both the conversion and the string loading, and the two cannot
// disagree.
struct P11Reason {
    CK_RV rv;
    int reason;
    const char* text;
};

// PKCS#11 return values and their KLGE reasons, numbered in the alphabetical order of the names.
const P11Reason kP11Reasons[] = {
    {CKR_ARGUMENTS_BAD, 101, "pkcs11 arguments bad"},
    {CKR_ATTRIBUTE_READ_ONLY, 102, "pkcs11 attribute read only"},
    {CKR_ATTRIBUTE_SENSITIVE, 103, "pkcs11 attribute sensitive"},
    {CKR_ATTRIBUTE_TYPE_INVALID, 104, "pkcs11 attribute type invalid"},
    {CKR_ATTRIBUTE_VALUE_INVALID, 105, "pkcs11 attribute value invalid"},
    {CKR_BUFFER_TOO_SMALL, 106, "pkcs11 buffer too small"},
    {CKR_CANCEL, 107, "pkcs11 cancel"},
    {CKR_CANT_LOCK, 108, "pkcs11 cant lock"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, 109, "pkcs11 cryptoki already initialized"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, 110, "pkcs11 cryptoki not initialized"},
    {CKR_DATA_INVALID, 111, "pkcs11 data invalid"},
    {CKR_DATA_LEN_RANGE, 112, "pkcs11 data len range"},
    {CKR_DEVICE_ERROR, 113, "pkcs11 device error"},
    {CKR_DEVICE_MEMORY, 114, "pkcs11 device memory"},
    {CKR_DEVICE_REMOVED, 115, "pkcs11 device removed"},
    {CKR_DOMAIN_PARAMS_INVALID, 116, "pkcs11 domain params invalid"},
    {CKR_ENCRYPTED_DATA_INVALID, 117, "pkcs11 encrypted data invalid"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, 118, "pkcs11 encrypted data len range"},
    {CKR_FUNCTION_CANCELED, 120, "pkcs11 function canceled"},
    {CKR_FUNCTION_FAILED, 121, "pkcs11 function failed"},
    {CKR_FUNCTION_NOT_PARALLEL, 122, "pkcs11 function not parallel"},
    {CKR_FUNCTION_NOT_SUPPORTED, 123, "pkcs11 function not supported"},
    {CKR_FUNCTION_REJECTED, 124, "pkcs11 function rejected"},
    {CKR_GENERAL_ERROR, 125, "pkcs11 general error"},
    {CKR_HOST_MEMORY, 126, "pkcs11 host memory"},
    {CKR_INFORMATION_SENSITIVE, 127, "pkcs11 information sensitive"},
    {CKR_KEY_CHANGED, 128, "pkcs11 key changed"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, 129, "pkcs11 key function not permitted"},
    {CKR_KEY_HANDLE_INVALID, 130, "pkcs11 key handle invalid"},
    {CKR_KEY_INDIGESTIBLE, 131, "pkcs11 key indigestible"},
    {CKR_KEY_NEEDED, 132, "pkcs11 key needed"},
    {CKR_KEY_NOT_NEEDED, 133, "pkcs11 key not needed"},
    {CKR_KEY_NOT_WRAPPABLE, 134, "pkcs11 key not wrappable"},
    {CKR_KEY_SIZE_RANGE, 135, "pkcs11 key size range"},
    {CKR_KEY_TYPE_INCONSISTENT, 136, "pkcs11 key type inconsistent"},
    {CKR_KEY_UNEXTRACTABLE, 137, "pkcs11 key unextractable"},
    {CKR_MECHANISM_INVALID, 138, "pkcs11 mechanism invalid"},
    {CKR_MECHANISM_PARAM_INVALID, 139, "pkcs11 mechanism param invalid"},
    {CKR_MUTEX_BAD, 140, "pkcs11 mutex bad"},
    {CKR_MUTEX_NOT_LOCKED, 141, "pkcs11 mutex not locked"},
    {CKR_NEED_TO_CREATE_THREADS, 142, "pkcs11 need to create threads"},
    {CKR_NEW_PIN_MODE, 143, "pkcs11 new pin mode"},
    {CKR_NEXT_OTP, 144, "pkcs11 next otp"},
    {CKR_NO_EVENT, 145, "pkcs11 no event"},
    {CKR_OBJECT_HANDLE_INVALID, 146, "pkcs11 object handle invalid"},
    {CKR_OK, 147, "pkcs11 ok"},
    {CKR_OPERATION_ACTIVE, 148, "pkcs11 operation active"},
    {CKR_OPERATION_NOT_INITIALIZED, 149, "pkcs11 operation not initialized"},
    {CKR_PIN_EXPIRED, 150, "pkcs11 pin expired"},
    {CKR_PIN_INCORRECT, 151, "pkcs11 pin incorrect"},
    {CKR_PIN_INVALID, 152, "pkcs11 pin invalid"},
    {CKR_PIN_LEN_RANGE, 153, "pkcs11 pin len range"},
    {CKR_PIN_LOCKED, 154, "pkcs11 pin locked"},
    {CKR_RANDOM_NO_RNG, 155, "pkcs11 random no rng"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, 156, "pkcs11 random seed not supported"},
    {CKR_SAVED_STATE_INVALID, 157, "pkcs11 saved state invalid"},
    {CKR_SESSION_CLOSED, 158, "pkcs11 session closed"},
    {CKR_SESSION_COUNT, 159, "pkcs11 session count"},
    {CKR_SESSION_EXISTS, 160, "pkcs11 session exists"},
    {CKR_SESSION_HANDLE_INVALID, 161, "pkcs11 session handle invalid"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, 162, "pkcs11 session parallel not supported"},
    {CKR_SESSION_READ_ONLY, 163, "pkcs11 session read only"},
    {CKR_SESSION_READ_ONLY_EXISTS, 164, "pkcs11 session read only exists"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, 165, "pkcs11 session read write so exists"},
    {CKR_SIGNATURE_INVALID, 166, "pkcs11 signature invalid"},
    {CKR_SIGNATURE_LEN_RANGE, 167, "pkcs11 signature len range"},
    {CKR_SLOT_ID_INVALID, 168, "pkcs11 slot id invalid"},
    {CKR_STATE_UNSAVEABLE, 169, "pkcs11 state unsaveable"},
    {CKR_TEMPLATE_INCOMPLETE, 170, "pkcs11 template incomplete"},
    {CKR_TEMPLATE_INCONSISTENT, 171, "pkcs11 template inconsistent"},
    {CKR_TOKEN_NOT_PRESENT, 172, "pkcs11 token not present"},
    {CKR_TOKEN_NOT_RECOGNIZED, 173, "pkcs11 token not recognized"},
    {CKR_TOKEN_WRITE_PROTECTED, 174, "pkcs11 token write protected"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, 175, "pkcs11 unwrapping key handle invalid"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, 176, "pkcs11 unwrapping key size range"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, 177, "pkcs11 unwrapping key type inconsistent"},
    {CKR_USER_ALREADY_LOGGED_IN, 178, "pkcs11 user already logged in"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 179, "pkcs11 user another already logged in"},
    {CKR_USER_NOT_LOGGED_IN, 180, "pkcs11 user not logged in"},
    {CKR_USER_PIN_NOT_INITIALIZED, 181, "pkcs11 user pin not initialized"},
    {CKR_USER_TOO_MANY_TYPES, 182, "pkcs11 user too many types"},
    {CKR_USER_TYPE_INVALID, 183, "pkcs11 user type invalid"},
    {CKR_WRAPPED_KEY_INVALID, 184, "pkcs11 wrapped key invalid"},
    {CKR_WRAPPED_KEY_LEN_RANGE, 185, "pkcs11 wrapped key len range"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, 186, "pkcs11 wrapping key handle invalid"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, 187, "pkcs11 wrapping key size range"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 188, "pkcs11 wrapping key type inconsistent"},
};

// Returns the text of the last row with the given code, or null when none matches. The scan always
// runs to the end and overwrites text on each hit, which is how a later row of KLGE_str_functs
// wins over an earlier one.
template <size_t N>
const char* functionText(const FunctionText (&table)[N], int code) {
    const char* text = nullptr;
    for (const auto& row : table)
        if (row.code == code) text = row.text;
    return text;
}

// ERR_load_strings keeps pointers into these arrays: they live for the process.
ERR_STRING_DATA* KLGE_str_reasons() {
    // With N rows in kP11Reasons, entries 0 to N-1 hold the PKCS#11 texts, N to N+3 hold the
    // engine's own four reasons, and N+4 holds the terminator. That is why the array has five more
    // entries than the table.
    static ERR_STRING_DATA strings[sizeof(kP11Reasons) / sizeof(kP11Reasons[0]) + 5] = {};
    // The array is filled on the first call only, and every call returns the same pointer.
    // ERR_unload_strings relies on this to drop exactly what ERR_load_strings was given.
    static bool filled = false;
    if (!filled) {
        size_t i = 0;
        // Library and function are packed as zero here; ERR_load_strings adds the library number
        // to each code as it loads them.
        for (const auto& row : kP11Reasons) strings[i++] = {ERR_PACK(0, 0, row.reason), row.text};
        strings[i++] = {ERR_PACK(0, 0, KLGE_R_UNKNOWN_OID), "unknown oid"};
        strings[i++] = {ERR_PACK(0, 0, KLGE_R_WRONG_BIG_NUMBER), "wrong big number"};
        strings[i++] = {ERR_PACK(0, 0, KLGE_R_UNKNOWN_KEY_TYPE), "unknown key type"};
        strings[i++] = {ERR_PACK(0, 0, KLGE_R_NO_SESSION), "unable to find any session"};
        // The zero entry ends the list for ERR_load_strings.
        strings[i] = {0, nullptr};
        filled = true;
    }
    return strings;
}

// GOST reason texts, zero-terminated and loaded under the GOST library number rather than under
// KLGE.
ERR_STRING_DATA kGostReasonStrings[] = {
    {ERR_PACK(0, 0, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO), "error parsing key transport info"},
    {ERR_PACK(0, 0, GOST_R_WRONG_KEY_TYPE), "wrong key type"},
    {ERR_PACK(0, 0, GOST_R_ERROR_PARSING_CIPHER_NID), "error parsing cipher nid"},
    {0, nullptr},
};

// These flags keep each library's strings from being loaded twice and let an unload act only after
// a load.
bool klgeLoaded = false;
bool gostLoaded = false;

// ERR_new opens a fresh record on the calling thread's error queue, and the two calls after it
// fill in that record, so it must come first. The function name may be null when the code had no
// text, and no extra data is attached.
void pushError(int lib, const char* function, int reason, const char* file, int line) {
    ERR_new();
    ERR_set_debug(file, line, function);
    ERR_set_error(lib, reason, nullptr);
}

}  // namespace

extern "C" {

// The library number is taken once, on the first call, and each later call returns that same
// value. KLGE and GOST hold separate numbers, and which one gets the lower number depends on which
// is asked for first.
int get_KLGE_lib_error_code(void) {
    static const int lib = ERR_get_next_error_library();
    return lib;
}

// Always returns 1; a call made while the strings are already loaded does nothing.
int ERR_load_KLGE_strings(void) {
    if (!klgeLoaded) {
        ERR_load_strings(get_KLGE_lib_error_code(), KLGE_str_reasons());
        klgeLoaded = true;
    }
    return 1;
}

// Passes the same array that was loaded, and does nothing when nothing is loaded.
void ERR_unload_KLGE_strings(void) {
    if (klgeLoaded) {
        ERR_unload_strings(get_KLGE_lib_error_code(), KLGE_str_reasons());
        klgeLoaded = false;
    }
}

// The function code is turned into text at the moment of the push. An unknown code still records
// the reason under KLGE, just without a function name.
void ERR_KLGE_error(int function, int reason, const char* file, int line) {
    pushError(get_KLGE_lib_error_code(), functionText(KLGE_str_functs, function), reason, file, line);
}

// Searches kP11Reasons linearly. A return value that is not in the table gives
// ERR_R_INTERNAL_ERROR in place of a KLGE reason. CKR_OK has its own row, so it converts to 147
// rather than falling through.
int kl_ge_convert_p11_err(CK_RV rv) {
    for (const auto& row : kP11Reasons)
        if (row.rv == rv) return row.reason;
    return ERR_R_INTERNAL_ERROR;
}

// Same once-only numbering as for KLGE, but with a separate static, so the GOST number is distinct
// from the KLGE one.
int get_GOST_lib_error_code(void) {
    static const int lib = ERR_get_next_error_library();
    return lib;
}

// Always returns 1, and loads the GOST reason texts at most once while they stay loaded.
int ERR_load_GOST_strings(void) {
    if (!gostLoaded) {
        ERR_load_strings(get_GOST_lib_error_code(), kGostReasonStrings);
        gostLoaded = true;
    }
    return 1;
}

// Drops the same array that was loaded; does nothing when the GOST strings are not loaded.
void ERR_unload_GOST_strings(void) {
    if (gostLoaded) {
        ERR_unload_strings(get_GOST_lib_error_code(), kGostReasonStrings);
        gostLoaded = false;
    }
}

// Like ERR_KLGE_error, but it looks the function name up in kGostFunctions and records the error
// under the GOST library number.
void ERR_GOST_error(int function, int reason, const char* file, int line) {
    pushError(get_GOST_lib_error_code(), functionText(kGostFunctions, function), reason, file, line);
}

}  // extern "C"
