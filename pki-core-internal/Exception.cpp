#include "Exception.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "engine_err.h"
#include "libp11.h"

Exception::Exception(const char* comment) {
    if (comment) *this << tag_comment(comment);
}

namespace {

// Stand-ins for the libraries whose numbers OpenSSL hands out at run time;
// the handler replaces them by the real numbers when it is built.
constexpr int kTokenLibrary = -1;
constexpr int kEngineLibrary = -2;

struct OpensslErrorRow {
    int library;
    unsigned long reason;  // 0: every reason of the library without a row of its own
    kl_pc_error_code code;
};

const OpensslErrorRow opensslErrors[] = {
    {kTokenLibrary, 2, KL_PC_NOT_ENOUGH_MEMORY},     // CKR_HOST_MEMORY "Host memory error"
    {kTokenLibrary, 6, KL_PC_FUNCTION_FAILED},       // CKR_FUNCTION_FAILED "Function failed"
    {kTokenLibrary, 7, KL_PC_BAD_PARAMS},            // CKR_ARGUMENTS_BAD "Invalid arguments"
    {kTokenLibrary, 16, KL_PC_ATTRIBUTE_READ_ONLY},  // CKR_ATTRIBUTE_READ_ONLY "Attribute read only"
    {kTokenLibrary, 19,
     KL_PC_ATTRIBUTE_VALUE_INVALID},                  // CKR_ATTRIBUTE_VALUE_INVALID "Attribute value invalid"
    {kTokenLibrary, 32, KL_PC_DATA_INVALID},          // CKR_DATA_INVALID "Data invalid"
    {kTokenLibrary, 48, KL_PC_DEVICE_ERROR},          // CKR_DEVICE_ERROR "Device error"
    {kTokenLibrary, 49, KL_PC_NOT_ENOUGH_MEMORY},     // CKR_DEVICE_MEMORY "Device memory"
    {kTokenLibrary, 84, KL_PC_UNSUPPORTED_BY_TOKEN},  // CKR_FUNCTION_NOT_SUPPORTED "Function not supported"
    {kTokenLibrary, 99, KL_PC_WRONG_KEY_TYPE},        // CKR_KEY_TYPE_INCONSISTENT "Key type inconsistent"
    {kTokenLibrary, 104,
     KL_PC_KEY_FUNCTION_NOT_PERMITTED},  // CKR_KEY_FUNCTION_NOT_PERMITTED "Key function not permitted"
    {kTokenLibrary, 112, KL_PC_MECHANISM_INVALID},     // CKR_MECHANISM_INVALID "Mechanism invalid"
    {kTokenLibrary, 160, KL_PC_PIN_INCORRECT},         // CKR_PIN_INCORRECT "PIN incorrect"
    {kTokenLibrary, 162, KL_PC_PIN_LENGTH_INVALID},    // CKR_PIN_LEN_RANGE "Invalid PIN length"
    {kTokenLibrary, 164, KL_PC_PIN_LOCKED},            // CKR_PIN_LOCKED "PIN locked"
    {kTokenLibrary, 179, KL_PC_TOKEN_INVALID},         // CKR_SESSION_HANDLE_INVALID "Session handle invalid"
    {kTokenLibrary, 209, KL_PC_UNSUPPORTED_BY_TOKEN},  // CKR_TEMPLATE_INCONSISTENT "Inconsistent template"
    {kTokenLibrary, 224, KL_PC_DEVICE_NOT_FOUND},      // CKR_TOKEN_NOT_PRESENT "No PKCS#11 token present"
    {kTokenLibrary, 257, KL_PC_USER_NOT_LOGGED_IN},    // CKR_USER_NOT_LOGGED_IN "User not logged in"
    {kTokenLibrary, 272, KL_PC_CEK_NOT_AUTHENTIC},     // CKR_WRAPPED_KEY_INVALID "Wrapped key invalid"
    {kTokenLibrary, 400,
     KL_PC_PKCS11_LOAD_FAILED},                     // CKR_CRYPTOKI_NOT_INITIALIZED "Cryptoki not initialized"
    {kTokenLibrary, 512, KL_PC_FUNCTION_REJECTED},  // CKR_FUNCTION_REJECTED (no text)
    {kTokenLibrary, 1025, KL_PC_PKCS11_LOAD_FAILED},       // "Unable to load PKCS#11 module"
    {kTokenLibrary, 1026, KL_PC_PKCS11_LOAD_FAILED},       // "Already loaded module for PKCS11 context"
    {kTokenLibrary, 1027, KL_PC_PKCS11_LOAD_FAILED},       // "Symbol not found in PKCS#11 module"
    {kTokenLibrary, 1029, KL_PC_PKCS11_LOAD_FAILED},       // "No session open"
    {kTokenLibrary, 1032, KL_PC_NOT_ENOUGH_MEMORY},        // "Insufficient memory"
    {kTokenLibrary, 1034, KL_PC_KEY_ID_NOT_UNIQUE},        // "Multiple keys have the same ID"
    {kTokenLibrary, 1035, KL_PC_KEY_NOT_FOUND},            // "Key not found in cache"
    {kTokenLibrary, 1037, KL_PC_CERTIFICATE_NOT_FOUND},    // "Certificate not found in cache"
    {kTokenLibrary, 1041, KL_PC_DECRYPT_UNSUCCESSFUL},     // the vendor return value 0x80000003 (no text)
    {kEngineLibrary, 101, KL_PC_BAD_PARAMS},               // "pkcs11 arguments bad"
    {kEngineLibrary, 102, KL_PC_ATTRIBUTE_READ_ONLY},      // "pkcs11 attribute read only"
    {kEngineLibrary, 103, KL_PC_ATTRIBUTE_SENSITIVE},      // "pkcs11 attribute sensitive"
    {kEngineLibrary, 104, KL_PC_ATTRIBUTE_TYPE_INVALID},   // "pkcs11 attribute type invalid"
    {kEngineLibrary, 105, KL_PC_ATTRIBUTE_VALUE_INVALID},  // "pkcs11 attribute value invalid"
    {kEngineLibrary, 106, KL_PC_BUFFER_TOO_SMALL},         // "pkcs11 buffer too small"
    {kEngineLibrary, 107, KL_PC_PKCS11_CANCEL},            // "pkcs11 cancel"
    {kEngineLibrary, 108, KL_PC_CANT_LOCK},                // "pkcs11 cant lock"
    {kEngineLibrary, 109, KL_PC_CRYPTOKI_ALREADY_INITIALIZED},    // "pkcs11 cryptoki already initialized"
    {kEngineLibrary, 110, KL_PC_PKCS11_LOAD_FAILED},              // "pkcs11 cryptoki not initialized"
    {kEngineLibrary, 111, KL_PC_DATA_INVALID},                    // "pkcs11 data invalid"
    {kEngineLibrary, 112, KL_PC_DATA_LEN_RANGE},                  // "pkcs11 data len range"
    {kEngineLibrary, 113, KL_PC_DEVICE_ERROR},                    // "pkcs11 device error"
    {kEngineLibrary, 114, KL_PC_NOT_ENOUGH_MEMORY},               // "pkcs11 device memory"
    {kEngineLibrary, 115, KL_PC_DEVICE_REMOVED},                  // "pkcs11 device removed"
    {kEngineLibrary, 116, KL_PC_DOMAIN_PARAMS_INVALID},           // "pkcs11 domain params invalid"
    {kEngineLibrary, 117, KL_PC_ENCRYPTED_DATA_INVALID},          // "pkcs11 encrypted data invalid"
    {kEngineLibrary, 118, KL_PC_ENCRYPTED_DATA_LEN_RANGE},        // "pkcs11 encrypted data len range"
    {kEngineLibrary, 119, KL_PC_UNKNOWN_OID},                     // "unknown oid"
    {kEngineLibrary, 120, KL_PC_FUNCTION_CANCELED},               // "pkcs11 function canceled"
    {kEngineLibrary, 121, KL_PC_FUNCTION_FAILED},                 // "pkcs11 function failed"
    {kEngineLibrary, 122, KL_PC_FUNCTION_NOT_PARALLEL},           // "pkcs11 function not parallel"
    {kEngineLibrary, 123, KL_PC_UNSUPPORTED_BY_TOKEN},            // "pkcs11 function not supported"
    {kEngineLibrary, 124, KL_PC_FUNCTION_REJECTED},               // "pkcs11 function rejected"
    {kEngineLibrary, 125, KL_PC_GENERAL_ERROR},                   // "pkcs11 general error"
    {kEngineLibrary, 126, KL_PC_NOT_ENOUGH_MEMORY},               // "pkcs11 host memory"
    {kEngineLibrary, 127, KL_PC_INFORMATION_SENSITIVE},           // "pkcs11 information sensitive"
    {kEngineLibrary, 129, KL_PC_KEY_FUNCTION_NOT_PERMITTED},      // "pkcs11 key function not permitted"
    {kEngineLibrary, 130, KL_PC_KEY_HANDLE_INVALID},              // "pkcs11 key handle invalid"
    {kEngineLibrary, 131, KL_PC_KEY_INDIGESTIBLE},                // "pkcs11 key indigestible"
    {kEngineLibrary, 132, KL_PC_KEY_NEEDED},                      // "pkcs11 key needed"
    {kEngineLibrary, 133, KL_PC_KEY_NOT_NEEDED},                  // "pkcs11 key not needed"
    {kEngineLibrary, 134, KL_PC_KEY_NOT_WRAPPABLE},               // "pkcs11 key not wrappable"
    {kEngineLibrary, 135, KL_PC_KEY_SIZE_RANGE},                  // "pkcs11 key size range"
    {kEngineLibrary, 136, KL_PC_WRONG_KEY_TYPE},                  // "pkcs11 key type inconsistent"
    {kEngineLibrary, 137, KL_PC_KEY_UNEXTRACTABLE},               // "pkcs11 key unextractable"
    {kEngineLibrary, 138, KL_PC_MECHANISM_INVALID},               // "pkcs11 mechanism invalid"
    {kEngineLibrary, 139, KL_PC_MECHANISM_PARAM_INVALID},         // "pkcs11 mechanism param invalid"
    {kEngineLibrary, 140, KL_PC_MUTEX_BAD},                       // "pkcs11 mutex bad"
    {kEngineLibrary, 141, KL_PC_MUTEX_NOT_LOCKED},                // "pkcs11 mutex not locked"
    {kEngineLibrary, 142, KL_PC_NEED_TO_CREATE_THREADS},          // "pkcs11 need to create threads"
    {kEngineLibrary, 143, KL_PC_NEW_PIN_MODE},                    // "pkcs11 new pin mode"
    {kEngineLibrary, 144, KL_PC_NEXT_OTP},                        // "pkcs11 next otp"
    {kEngineLibrary, 145, KL_PC_NO_EVENT},                        // "pkcs11 no event"
    {kEngineLibrary, 146, KL_PC_OBJECT_HANDLE_INVALID},           // "pkcs11 object handle invalid"
    {kEngineLibrary, 147, KL_PC_PKCS11_OK},                       // "pkcs11 ok"
    {kEngineLibrary, 148, KL_PC_OPERATION_ACTIVE},                // "pkcs11 operation active"
    {kEngineLibrary, 149, KL_PC_OPERATION_NOT_INITIALIZED},       // "pkcs11 operation not initialized"
    {kEngineLibrary, 150, KL_PC_PIN_EXPIRED},                     // "pkcs11 pin expired"
    {kEngineLibrary, 151, KL_PC_PIN_INCORRECT},                   // "pkcs11 pin incorrect"
    {kEngineLibrary, 152, KL_PC_PIN_INVALID},                     // "pkcs11 pin invalid"
    {kEngineLibrary, 153, KL_PC_PIN_LENGTH_INVALID},              // "pkcs11 pin len range"
    {kEngineLibrary, 154, KL_PC_PIN_LOCKED},                      // "pkcs11 pin locked"
    {kEngineLibrary, 155, KL_PC_RANDOM_NO_RNG},                   // "pkcs11 random no rng"
    {kEngineLibrary, 156, KL_PC_RANDOM_SEED_NOT_SUPPORTED},       // "pkcs11 random seed not supported"
    {kEngineLibrary, 157, KL_PC_SAVED_STATE_INVALID},             // "pkcs11 saved state invalid"
    {kEngineLibrary, 158, KL_PC_SESSION_CLOSED},                  // "pkcs11 session closed"
    {kEngineLibrary, 159, KL_PC_SESSION_COUNT},                   // "pkcs11 session count"
    {kEngineLibrary, 160, KL_PC_SESSION_EXISTS},                  // "pkcs11 session exists"
    {kEngineLibrary, 161, KL_PC_TOKEN_INVALID},                   // "pkcs11 session handle invalid"
    {kEngineLibrary, 162, KL_PC_SESSION_PARALLEL_NOT_SUPPORTED},  // "pkcs11 session parallel not supported"
    {kEngineLibrary, 163, KL_PC_SESSION_READ_ONLY},               // "pkcs11 session read only"
    {kEngineLibrary, 164, KL_PC_SESSION_READ_ONLY_EXISTS},        // "pkcs11 session read only exists"
    {kEngineLibrary, 165, KL_PC_SESSION_READ_WRITE_SO_EXISTS},    // "pkcs11 session read write so exists"
    {kEngineLibrary, 166, KL_PC_SIGNATURE_INVALID},               // "pkcs11 signature invalid"
    {kEngineLibrary, 167, KL_PC_SIGNATURE_LEN_RANGE},             // "pkcs11 signature len range"
    {kEngineLibrary, 168, KL_PC_SLOT_ID_INVALID},                 // "pkcs11 slot id invalid"
    {kEngineLibrary, 169, KL_PC_STATE_UNSAVEBLE},                 // "pkcs11 state unsaveable"
    {kEngineLibrary, 170, KL_PC_TEMPLATE_INCOMPLETE},             // "pkcs11 template incomplete"
    {kEngineLibrary, 171, KL_PC_UNSUPPORTED_BY_TOKEN},            // "pkcs11 template inconsistent"
    {kEngineLibrary, 172, KL_PC_DEVICE_NOT_FOUND},                // "pkcs11 token not present"
    {kEngineLibrary, 173, KL_PC_TOKEN_NOT_RECOGNIZED},            // "pkcs11 token not recognized"
    {kEngineLibrary, 174, KL_PC_TOKEN_WRITE_PROTECTED},           // "pkcs11 token write protected"
    {kEngineLibrary, 175, KL_PC_UNWRAPPING_KEY_HANDLE_INVALID},   // "pkcs11 unwrapping key handle invalid"
    {kEngineLibrary, 176, KL_PC_UNWRAPPING_KEY_SIZE_RANGE},       // "pkcs11 unwrapping key size range"
    {kEngineLibrary, 177,
     KL_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT},                     // "pkcs11 unwrapping key type inconsistent"
    {kEngineLibrary, 178, KL_PC_ALREADY_LOGGED_IN},               // "pkcs11 user already logged in"
    {kEngineLibrary, 179, KL_PC_USER_ANOTHER_ALREADY_LOGGED_IN},  // "pkcs11 user another already logged in"
    {kEngineLibrary, 180, KL_PC_USER_NOT_LOGGED_IN},              // "pkcs11 user not logged in"
    {kEngineLibrary, 181, KL_PC_USER_PIN_NOT_INITIALIZED},        // "pkcs11 user pin not initialized"
    {kEngineLibrary, 182, KL_PC_USER_TOO_MANY_TYPES},             // "pkcs11 user too many types"
    {kEngineLibrary, 183, KL_PC_USER_TYPE_INVALID},               // "pkcs11 user type invalid"
    {kEngineLibrary, 184, KL_PC_CEK_NOT_AUTHENTIC},               // "pkcs11 wrapped key invalid"
    {kEngineLibrary, 185, KL_PC_WRAPPED_KEY_LEN_RANGE},           // "pkcs11 wrapped key len range"
    {kEngineLibrary, 186, KL_PC_WRAPPING_KEY_HANDLE_INVALID},     // "pkcs11 wrapping key handle invalid"
    {kEngineLibrary, 187, KL_PC_WRAPPING_KEY_SIZE_RANGE},         // "pkcs11 wrapping key size range"
    {kEngineLibrary, 188, KL_PC_WRAPPING_KEY_TYPE_INCONSISTENT},  // "pkcs11 wrapping key type inconsistent"
    {kEngineLibrary, 189, KL_PC_WRONG_BIG_NUMBER},                // "wrong big number"
    {kEngineLibrary, 190, KL_PC_UNKNOWN_KEY_TYPE},                // "unknown key type"
    {kEngineLibrary, 191, KL_PC_DIDNOT_FIND_SESSION},             // "unable to find any session"
    {ERR_LIB_EVP, 130, KL_PC_CEK_NOT_AUTHENTIC},     // EVP_R_INVALID_KEY_LENGTH ("invalid key length")
    {ERR_LIB_PEM, 0, KL_PC_PEM_ERROR},               // every other PEM reason
    {ERR_LIB_PEM, 100, KL_PC_BASE64_DECODE_FAILED},  // PEM_R_BAD_BASE64_DECODE ("bad base64 decode")
    {ERR_LIB_X509, 116, KL_PC_KEY_NOT_FOUND},        // X509_R_KEY_VALUES_MISMATCH ("key values mismatch")
    {ERR_LIB_ASN1, 0, KL_PC_ASN1_ERROR},             // every ASN1 reason
    {ERR_LIB_CMS, 175,
     KL_PC_CMS_CERTIFICATE_ALREADY_PRESENT},  // CMS_R_CERTIFICATE_ALREADY_PRESENT ("certificate already present")
};

int runtimeLibrary(int library) {
    switch (library) {
        case kTokenLibrary:
            return get_libp11_lib_error_code();
        case kEngineLibrary:
            return get_KLGE_lib_error_code();
        default:
            return library;
    }
}

}  // namespace

OpensslErrorHandler::OpensslErrorHandler() {
    for (const OpensslErrorRow& row : opensslErrors)
        m_codes[runtimeLibrary(row.library)][row.reason] = row.code;
}

const OpensslErrorHandler& OpensslErrorHandler::instance() {
    // Built once; if building throws (out of memory) nothing is installed and
    // the next caller tries again.
    static const OpensslErrorHandler* handler = nullptr;
    static std::once_flag built;
    std::call_once(built, [] { handler = new OpensslErrorHandler(); });
    return *handler;
}

kl_pc_error_code OpensslErrorHandler::lookup(unsigned long error) const {
    // OpenSSL 3 packs the library and reason differently from 1.1 (and drops
    // the function code); the macros take care of the layout.
    const auto library = m_codes.find(ERR_GET_LIB(error));
    if (library == m_codes.end()) return KL_PC_DEFAULT_ERROR;
    const auto& reasons = library->second;
    auto reason = reasons.find(ERR_GET_REASON(error));
    if (reason == reasons.end()) reason = reasons.find(0);
    return reason == reasons.end() ? KL_PC_DEFAULT_ERROR : reason->second;
}

OpensslException::OpensslException()
    : OpensslException(ERR_get_error()) {}

OpensslException::OpensslException(unsigned long error)
    : m_code(KL_PC_DEFAULT_ERROR)
    , m_text{} {
    // Entries behind the one taken are dropped so the next failure starts clean.
    ERR_clear_error();
    m_code = OpensslErrorHandler::instance().lookup(error);
    ERR_error_string_n(error, m_text, sizeof m_text);
}

void processX509Error(int error) {
    switch (error) {
#define KL_RAISE_X509_ERROR(result, Name, code, text)                                                        \
    case result:                                                                                             \
        BOOST_THROW_EXCEPTION(Name());
        KL_X509_ERRORS(KL_RAISE_X509_ERROR)
#undef KL_RAISE_X509_ERROR
        default:
            BOOST_THROW_EXCEPTION(CertificateVerificationException());
    }
}
