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

// Reason texts: the library's own reasons and the PKCS#11 results, registered
// under their own value. OpenSSL patches the library number into each entry.
ERR_STRING_DATA kReasons[] = {
    {ERR_PACK(0, 0, 1025), "Unable to load PKCS#11 module"},
    {ERR_PACK(0, 0, 1026), "Already loaded module for PKCS11 context"},
    {ERR_PACK(0, 0, 1027), "Symbol not found in PKCS#11 module"},
    {ERR_PACK(0, 0, 1028), "Not supported"},
    {ERR_PACK(0, 0, 1029), "No session open"},
    {ERR_PACK(0, 0, 1032), "Insufficient memory"},
    {ERR_PACK(0, 0, 1033), "Unable get key ID or key has no ID"},
    {ERR_PACK(0, 0, 1034), "Multiple keys have the same ID"},
    {ERR_PACK(0, 0, 1035), "Key not found in cache"},
    {ERR_PACK(0, 0, 1036), "Multiple certificates have the same hash"},
    {ERR_PACK(0, 0, 1037), "Certificate not found in cache"},
    {ERR_PACK(0, 0, 1), "Cancel"},
    {ERR_PACK(0, 0, 2), "Host memory error"},
    {ERR_PACK(0, 0, 3), "Invalid slot ID"},
    {ERR_PACK(0, 0, 5), "General Error"},
    {ERR_PACK(0, 0, 6), "Function failed"},
    {ERR_PACK(0, 0, 7), "Invalid arguments"},
    {ERR_PACK(0, 0, 8), "No event"},
    {ERR_PACK(0, 0, 9), "Need to create threads"},
    {ERR_PACK(0, 0, 10), "Cannott lock"},
    {ERR_PACK(0, 0, 16), "Attribute read only"},
    {ERR_PACK(0, 0, 17), "Attribute sensitive"},
    {ERR_PACK(0, 0, 18), "Attribute type invalid"},
    {ERR_PACK(0, 0, 19), "Attribute value invalid"},
    {ERR_PACK(0, 0, 32), "Data invalid"},
    {ERR_PACK(0, 0, 33), "Data len range"},
    {ERR_PACK(0, 0, 48), "Device error"},
    {ERR_PACK(0, 0, 49), "Device memory"},
    {ERR_PACK(0, 0, 50), "Device removed"},
    {ERR_PACK(0, 0, 64), "Encrypted data invalid"},
    {ERR_PACK(0, 0, 65), "Encrypted data len range"},
    {ERR_PACK(0, 0, 80), "Function canceled"},
    {ERR_PACK(0, 0, 81), "Function not parallel"},
    {ERR_PACK(0, 0, 84), "Function not supported"},
    {ERR_PACK(0, 0, 96), "Key handle invalid"},
    {ERR_PACK(0, 0, 98), "Key size range"},
    {ERR_PACK(0, 0, 99), "Key type inconsistent"},
    {ERR_PACK(0, 0, 100), "Key not needed"},
    {ERR_PACK(0, 0, 101), "Key changed"},
    {ERR_PACK(0, 0, 102), "Key needed"},
    {ERR_PACK(0, 0, 103), "Key indigestible"},
    {ERR_PACK(0, 0, 104), "Key function not permitted"},
    {ERR_PACK(0, 0, 105), "Key not wrappable"},
    {ERR_PACK(0, 0, 106), "Key unextractable"},
    {ERR_PACK(0, 0, 112), "Mechanism invalid"},
    {ERR_PACK(0, 0, 113), "Mechanism param invalid"},
    {ERR_PACK(0, 0, 130), "Object handle invalid"},
    {ERR_PACK(0, 0, 144), "Operation active"},
    {ERR_PACK(0, 0, 145), "Operation not initialized"},
    {ERR_PACK(0, 0, 160), "PIN incorrect"},
    {ERR_PACK(0, 0, 161), "PIN invalid"},
    {ERR_PACK(0, 0, 162), "Invalid PIN length"},
    {ERR_PACK(0, 0, 163), "PIN expired"},
    {ERR_PACK(0, 0, 164), "PIN locked"},
    {ERR_PACK(0, 0, 176), "Session closed"},
    {ERR_PACK(0, 0, 177), "Session count"},
    {ERR_PACK(0, 0, 179), "Session handle invalid"},
    {ERR_PACK(0, 0, 180), "Session parallel not supported"},
    {ERR_PACK(0, 0, 181), "Session read only"},
    {ERR_PACK(0, 0, 182), "Session exists"},
    {ERR_PACK(0, 0, 183), "Read-only session exists"},
    {ERR_PACK(0, 0, 184), "Read/write SO session exists"},
    {ERR_PACK(0, 0, 192), "Signature invalid"},
    {ERR_PACK(0, 0, 193), "Signature len range"},
    {ERR_PACK(0, 0, 208), "Incomplete template"},
    {ERR_PACK(0, 0, 209), "Inconsistent template"},
    {ERR_PACK(0, 0, 224), "No PKCS#11 token present"},
    {ERR_PACK(0, 0, 225), "PKCS#11 token not recognized"},
    {ERR_PACK(0, 0, 226), "Token write protected"},
    {ERR_PACK(0, 0, 240), "Unwrapping key handle invalid"},
    {ERR_PACK(0, 0, 241), "Unwrapping key size range"},
    {ERR_PACK(0, 0, 242), "Unwrapping key type inconsistent"},
    {ERR_PACK(0, 0, 256), "User already logged in"},
    {ERR_PACK(0, 0, 257), "User not logged in"},
    {ERR_PACK(0, 0, 258), "User pin not initialized"},
    {ERR_PACK(0, 0, 259), "User type invalid"},
    {ERR_PACK(0, 0, 260), "User another is already logged in"},
    {ERR_PACK(0, 0, 261), "User too many types"},
    {ERR_PACK(0, 0, 272), "Wrapped key invalid"},
    {ERR_PACK(0, 0, 274), "Wrapped key len range"},
    {ERR_PACK(0, 0, 275), "Wrapping key handle invalid"},
    {ERR_PACK(0, 0, 276), "Wrapping key size range"},
    {ERR_PACK(0, 0, 277), "Wrapping key type inconsistent"},
    {ERR_PACK(0, 0, 288), "Random seed not supported"},
    {ERR_PACK(0, 0, 289), "Random no rng"},
    {ERR_PACK(0, 0, 304), "Domain params invalid"},
    {ERR_PACK(0, 0, 336), "Buffer too small"},
    {ERR_PACK(0, 0, 352), "Saved state invalid"},
    {ERR_PACK(0, 0, 368), "Information sensitive"},
    {ERR_PACK(0, 0, 384), "State unsaveable"},
    {ERR_PACK(0, 0, 400), "Cryptoki not initialized"},
    {ERR_PACK(0, 0, 401), "Cryptoki already initialized"},
    {ERR_PACK(0, 0, 416), "Mutex bad"},
    {ERR_PACK(0, 0, 417), "Mutex not locked"},
    {0, nullptr},
};

const char* functionText(int code) {
    for (const FunctionText& f : kFunctions)
        if (f.code == code) return f.text;
    return "func(?)";
}

}  // namespace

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
        ERR_load_strings(lib, kReasons);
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
    if (rv <= 0x80000000UL) return static_cast<int>(rv);
    if (rv <= CKR_KL_VENDOR_LAST) return static_cast<int>(rv - 0x7FFFFBF2UL);
    return static_cast<int>(CKR_GENERAL_ERROR);
}

}  // extern "C"
