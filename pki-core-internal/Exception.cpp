/*
 * Turns OpenSSL failures into the program's error codes and exceptions. A fixed table says which
 * kl_pc_error_code each result or reason maps to, for the token library, the engine's KLGE library
 * and some of OpenSSL's own libraries. resolve() turns each row into a run-time library and reason
 * number, and OpensslErrorHandler folds the rows into a two-level map that is built on the first
 * use of instance(). OpensslException takes the earliest entry of the thread's OpenSSL error
 * queue, clears the rest, looks up the entry's code and keeps OpenSSL's text for it.
 * processX509Error raises the class that KL_X509_ERRORS generates for a chain-check result.
 */
#include "Exception.h"

#include <mutex>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "engine_err.h"
#include "libp11.h"

// A null comment attaches nothing. A non-null one is stored as tag_comment, so it shows up only in
// boost::diagnostic_information and never in what().
Exception::Exception(const char* comment) {
    if (comment) *this << tag_comment(comment);
}

namespace {

// Where the reason of a row comes from. The token library and KLGE take their
// library numbers from OpenSSL at run time and report PKCS#11 results under
// reasons of their own making (pkcs11_map_error, kl_ge_convert_p11_err); the
// rows name the result or the library's own reason constant, and rows()
// works out the numbers.
enum class ReasonOf { TokenResult, TokenReason, KlgeResult, KlgeReason, Library };

// A library row whose reason is 0 stands for every reason of the library
// without a row of its own.
constexpr unsigned long kEveryReason = 0;

// One row of the table as written. The library and reason numbers are not final until resolve()
// has run.
struct OpensslErrorRow {
    ReasonOf source;
    int library;          // OpenSSL's library number, for ReasonOf::Library
    unsigned long value;  // the PKCS#11 result or the reason the row names
    const char* name;     // the constant the row was written with
    // The code that lookup() returns for errors matching this row.
    kl_pc_error_code code;
};

// clang-format off
#define TOKEN_RESULT(rv, code) {ReasonOf::TokenResult, 0, rv, #rv, code}
// #reason turns the constant into text, so each row keeps the name it was written with for
// Row::name.
#define TOKEN_REASON(reason, code) {ReasonOf::TokenReason, 0, reason, #reason, code}
#define KLGE_RESULT(rv, code) {ReasonOf::KlgeResult, 0, rv, #rv, code}
#define KLGE_REASON(reason, code) {ReasonOf::KlgeReason, 0, reason, #reason, code}
// Only Library rows carry a library number of their own. The other macros leave it 0, because
// resolve() replaces it with the number read at run time.
#define LIBRARY_REASON(library, reason, code) {ReasonOf::Library, library, reason, #reason, code}
// clang-format on

const OpensslErrorRow opensslErrors[] = {
    // The token library.
    TOKEN_RESULT(CKR_HOST_MEMORY, KL_PC_NOT_ENOUGH_MEMORY),
    TOKEN_RESULT(CKR_FUNCTION_FAILED, KL_PC_FUNCTION_FAILED),
    TOKEN_RESULT(CKR_ARGUMENTS_BAD, KL_PC_BAD_PARAMS),
    TOKEN_RESULT(CKR_ATTRIBUTE_READ_ONLY, KL_PC_ATTRIBUTE_READ_ONLY),
    TOKEN_RESULT(CKR_ATTRIBUTE_VALUE_INVALID, KL_PC_ATTRIBUTE_VALUE_INVALID),
    TOKEN_RESULT(CKR_DATA_INVALID, KL_PC_DATA_INVALID),
    TOKEN_RESULT(CKR_DEVICE_ERROR, KL_PC_DEVICE_ERROR),
    TOKEN_RESULT(CKR_DEVICE_MEMORY, KL_PC_NOT_ENOUGH_MEMORY),
    TOKEN_RESULT(CKR_FUNCTION_NOT_SUPPORTED, KL_PC_UNSUPPORTED_BY_TOKEN),
    TOKEN_RESULT(CKR_KEY_TYPE_INCONSISTENT, KL_PC_WRONG_KEY_TYPE),
    TOKEN_RESULT(CKR_KEY_FUNCTION_NOT_PERMITTED, KL_PC_KEY_FUNCTION_NOT_PERMITTED),
    TOKEN_RESULT(CKR_MECHANISM_INVALID, KL_PC_MECHANISM_INVALID),
    TOKEN_RESULT(CKR_PIN_INCORRECT, KL_PC_PIN_INCORRECT),
    TOKEN_RESULT(CKR_PIN_LEN_RANGE, KL_PC_PIN_LENGTH_INVALID),
    TOKEN_RESULT(CKR_PIN_LOCKED, KL_PC_PIN_LOCKED),
    TOKEN_RESULT(CKR_SESSION_HANDLE_INVALID, KL_PC_TOKEN_INVALID),
    TOKEN_RESULT(CKR_TEMPLATE_INCONSISTENT, KL_PC_UNSUPPORTED_BY_TOKEN),
    TOKEN_RESULT(CKR_TOKEN_NOT_PRESENT, KL_PC_DEVICE_NOT_FOUND),
    TOKEN_RESULT(CKR_USER_NOT_LOGGED_IN, KL_PC_USER_NOT_LOGGED_IN),
    TOKEN_RESULT(CKR_WRAPPED_KEY_INVALID, KL_PC_CEK_NOT_AUTHENTIC),
    TOKEN_RESULT(CKR_CRYPTOKI_NOT_INITIALIZED, KL_PC_PKCS11_LOAD_FAILED),
    TOKEN_RESULT(CKR_FUNCTION_REJECTED, KL_PC_FUNCTION_REJECTED),  // a result without a text of its own
    TOKEN_REASON(PKCS11_LOAD_MODULE_ERROR, KL_PC_PKCS11_LOAD_FAILED),
    TOKEN_REASON(PKCS11_MODULE_LOADED_ERROR, KL_PC_PKCS11_LOAD_FAILED),
    TOKEN_REASON(PKCS11_SYMBOL_NOT_FOUND, KL_PC_PKCS11_LOAD_FAILED),
    TOKEN_REASON(PKCS11_NO_SESSION, KL_PC_PKCS11_LOAD_FAILED),
    TOKEN_REASON(PKCS11_LOGIN_LOST, KL_PC_SESSION_INVALID),
    TOKEN_REASON(PKCS11_MEM_ERROR, KL_PC_NOT_ENOUGH_MEMORY),
    TOKEN_REASON(PKCS11_KEY_DUPLICATE_ID, KL_PC_KEY_ID_NOT_UNIQUE),
    TOKEN_REASON(PKCS11_KEY_NOT_FOUND, KL_PC_KEY_NOT_FOUND),
    TOKEN_REASON(PKCS11_CERT_NOT_FOUND, KL_PC_CERTIFICATE_NOT_FOUND),
    // Another token in the reader is told as the device's token gone.
    TOKEN_REASON(PKCS11_TOKEN_CHANGED, KL_PC_TOKEN_INVALID),
    TOKEN_RESULT(CKR_KL_DECRYPT_UNSUCCESSFUL, KL_PC_DECRYPT_UNSUCCESSFUL),  // a vendor value
    // The engine's KLGE library.
    KLGE_RESULT(CKR_ARGUMENTS_BAD, KL_PC_BAD_PARAMS),
    KLGE_RESULT(CKR_ATTRIBUTE_READ_ONLY, KL_PC_ATTRIBUTE_READ_ONLY),
    KLGE_RESULT(CKR_ATTRIBUTE_SENSITIVE, KL_PC_ATTRIBUTE_SENSITIVE),
    KLGE_RESULT(CKR_ATTRIBUTE_TYPE_INVALID, KL_PC_ATTRIBUTE_TYPE_INVALID),
    KLGE_RESULT(CKR_ATTRIBUTE_VALUE_INVALID, KL_PC_ATTRIBUTE_VALUE_INVALID),
    KLGE_RESULT(CKR_BUFFER_TOO_SMALL, KL_PC_BUFFER_TOO_SMALL),
    KLGE_RESULT(CKR_CANCEL, KL_PC_PKCS11_CANCEL),
    KLGE_RESULT(CKR_CANT_LOCK, KL_PC_CANT_LOCK),
    KLGE_RESULT(CKR_CRYPTOKI_ALREADY_INITIALIZED, KL_PC_CRYPTOKI_ALREADY_INITIALIZED),
    KLGE_RESULT(CKR_CRYPTOKI_NOT_INITIALIZED, KL_PC_PKCS11_LOAD_FAILED),
    KLGE_RESULT(CKR_DATA_INVALID, KL_PC_DATA_INVALID),
    KLGE_RESULT(CKR_DATA_LEN_RANGE, KL_PC_DATA_LEN_RANGE),
    KLGE_RESULT(CKR_DEVICE_ERROR, KL_PC_DEVICE_ERROR),
    KLGE_RESULT(CKR_DEVICE_MEMORY, KL_PC_NOT_ENOUGH_MEMORY),
    KLGE_RESULT(CKR_DEVICE_REMOVED, KL_PC_DEVICE_REMOVED),
    KLGE_RESULT(CKR_DOMAIN_PARAMS_INVALID, KL_PC_DOMAIN_PARAMS_INVALID),
    KLGE_RESULT(CKR_ENCRYPTED_DATA_INVALID, KL_PC_ENCRYPTED_DATA_INVALID),
    KLGE_RESULT(CKR_ENCRYPTED_DATA_LEN_RANGE, KL_PC_ENCRYPTED_DATA_LEN_RANGE),
    KLGE_REASON(KLGE_R_UNKNOWN_OID, KL_PC_UNKNOWN_OID),
    KLGE_RESULT(CKR_FUNCTION_CANCELED, KL_PC_FUNCTION_CANCELED),
    KLGE_RESULT(CKR_FUNCTION_FAILED, KL_PC_FUNCTION_FAILED),
    KLGE_RESULT(CKR_FUNCTION_NOT_PARALLEL, KL_PC_FUNCTION_NOT_PARALLEL),
    KLGE_RESULT(CKR_FUNCTION_NOT_SUPPORTED, KL_PC_UNSUPPORTED_BY_TOKEN),
    KLGE_RESULT(CKR_FUNCTION_REJECTED, KL_PC_FUNCTION_REJECTED),
    KLGE_RESULT(CKR_GENERAL_ERROR, KL_PC_GENERAL_ERROR),
    KLGE_RESULT(CKR_HOST_MEMORY, KL_PC_NOT_ENOUGH_MEMORY),
    KLGE_RESULT(CKR_INFORMATION_SENSITIVE, KL_PC_INFORMATION_SENSITIVE),
    KLGE_RESULT(CKR_KEY_FUNCTION_NOT_PERMITTED, KL_PC_KEY_FUNCTION_NOT_PERMITTED),
    KLGE_RESULT(CKR_KEY_HANDLE_INVALID, KL_PC_KEY_HANDLE_INVALID),
    KLGE_RESULT(CKR_KEY_INDIGESTIBLE, KL_PC_KEY_INDIGESTIBLE),
    KLGE_RESULT(CKR_KEY_NEEDED, KL_PC_KEY_NEEDED),
    KLGE_RESULT(CKR_KEY_NOT_NEEDED, KL_PC_KEY_NOT_NEEDED),
    KLGE_RESULT(CKR_KEY_NOT_WRAPPABLE, KL_PC_KEY_NOT_WRAPPABLE),
    KLGE_RESULT(CKR_KEY_SIZE_RANGE, KL_PC_KEY_SIZE_RANGE),
    KLGE_RESULT(CKR_KEY_TYPE_INCONSISTENT, KL_PC_WRONG_KEY_TYPE),
    KLGE_RESULT(CKR_KEY_UNEXTRACTABLE, KL_PC_KEY_UNEXTRACTABLE),
    KLGE_RESULT(CKR_MECHANISM_INVALID, KL_PC_MECHANISM_INVALID),
    KLGE_RESULT(CKR_MECHANISM_PARAM_INVALID, KL_PC_MECHANISM_PARAM_INVALID),
    KLGE_RESULT(CKR_MUTEX_BAD, KL_PC_MUTEX_BAD),
    KLGE_RESULT(CKR_MUTEX_NOT_LOCKED, KL_PC_MUTEX_NOT_LOCKED),
    KLGE_RESULT(CKR_NEED_TO_CREATE_THREADS, KL_PC_NEED_TO_CREATE_THREADS),
    KLGE_RESULT(CKR_NEW_PIN_MODE, KL_PC_NEW_PIN_MODE),
    KLGE_RESULT(CKR_NEXT_OTP, KL_PC_NEXT_OTP),
    KLGE_RESULT(CKR_NO_EVENT, KL_PC_NO_EVENT),
    KLGE_RESULT(CKR_OBJECT_HANDLE_INVALID, KL_PC_OBJECT_HANDLE_INVALID),
    KLGE_RESULT(CKR_OK, KL_PC_PKCS11_OK),
    KLGE_RESULT(CKR_OPERATION_ACTIVE, KL_PC_OPERATION_ACTIVE),
    KLGE_RESULT(CKR_OPERATION_NOT_INITIALIZED, KL_PC_OPERATION_NOT_INITIALIZED),
    KLGE_RESULT(CKR_PIN_EXPIRED, KL_PC_PIN_EXPIRED),
    KLGE_RESULT(CKR_PIN_INCORRECT, KL_PC_PIN_INCORRECT),
    KLGE_RESULT(CKR_PIN_INVALID, KL_PC_PIN_INVALID),
    KLGE_RESULT(CKR_PIN_LEN_RANGE, KL_PC_PIN_LENGTH_INVALID),
    KLGE_RESULT(CKR_PIN_LOCKED, KL_PC_PIN_LOCKED),
    KLGE_RESULT(CKR_RANDOM_NO_RNG, KL_PC_RANDOM_NO_RNG),
    KLGE_RESULT(CKR_RANDOM_SEED_NOT_SUPPORTED, KL_PC_RANDOM_SEED_NOT_SUPPORTED),
    KLGE_RESULT(CKR_SAVED_STATE_INVALID, KL_PC_SAVED_STATE_INVALID),
    KLGE_RESULT(CKR_SESSION_CLOSED, KL_PC_SESSION_CLOSED),
    KLGE_RESULT(CKR_SESSION_COUNT, KL_PC_SESSION_COUNT),
    KLGE_RESULT(CKR_SESSION_EXISTS, KL_PC_SESSION_EXISTS),
    KLGE_RESULT(CKR_SESSION_HANDLE_INVALID, KL_PC_TOKEN_INVALID),
    KLGE_RESULT(CKR_SESSION_PARALLEL_NOT_SUPPORTED, KL_PC_SESSION_PARALLEL_NOT_SUPPORTED),
    KLGE_RESULT(CKR_SESSION_READ_ONLY, KL_PC_SESSION_READ_ONLY),
    KLGE_RESULT(CKR_SESSION_READ_ONLY_EXISTS, KL_PC_SESSION_READ_ONLY_EXISTS),
    KLGE_RESULT(CKR_SESSION_READ_WRITE_SO_EXISTS, KL_PC_SESSION_READ_WRITE_SO_EXISTS),
    KLGE_RESULT(CKR_SIGNATURE_INVALID, KL_PC_SIGNATURE_INVALID),
    KLGE_RESULT(CKR_SIGNATURE_LEN_RANGE, KL_PC_SIGNATURE_LEN_RANGE),
    KLGE_RESULT(CKR_SLOT_ID_INVALID, KL_PC_SLOT_ID_INVALID),
    KLGE_RESULT(CKR_STATE_UNSAVEABLE, KL_PC_STATE_UNSAVEBLE),
    KLGE_RESULT(CKR_TEMPLATE_INCOMPLETE, KL_PC_TEMPLATE_INCOMPLETE),
    KLGE_RESULT(CKR_TEMPLATE_INCONSISTENT, KL_PC_UNSUPPORTED_BY_TOKEN),
    KLGE_RESULT(CKR_TOKEN_NOT_PRESENT, KL_PC_DEVICE_NOT_FOUND),
    KLGE_RESULT(CKR_TOKEN_NOT_RECOGNIZED, KL_PC_TOKEN_NOT_RECOGNIZED),
    KLGE_RESULT(CKR_TOKEN_WRITE_PROTECTED, KL_PC_TOKEN_WRITE_PROTECTED),
    KLGE_RESULT(CKR_UNWRAPPING_KEY_HANDLE_INVALID, KL_PC_UNWRAPPING_KEY_HANDLE_INVALID),
    KLGE_RESULT(CKR_UNWRAPPING_KEY_SIZE_RANGE, KL_PC_UNWRAPPING_KEY_SIZE_RANGE),
    KLGE_RESULT(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, KL_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    KLGE_RESULT(CKR_USER_ALREADY_LOGGED_IN, KL_PC_ALREADY_LOGGED_IN),
    KLGE_RESULT(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, KL_PC_USER_ANOTHER_ALREADY_LOGGED_IN),
    KLGE_RESULT(CKR_USER_NOT_LOGGED_IN, KL_PC_USER_NOT_LOGGED_IN),
    KLGE_RESULT(CKR_USER_PIN_NOT_INITIALIZED, KL_PC_USER_PIN_NOT_INITIALIZED),
    KLGE_RESULT(CKR_USER_TOO_MANY_TYPES, KL_PC_USER_TOO_MANY_TYPES),
    KLGE_RESULT(CKR_USER_TYPE_INVALID, KL_PC_USER_TYPE_INVALID),
    KLGE_RESULT(CKR_WRAPPED_KEY_INVALID, KL_PC_CEK_NOT_AUTHENTIC),
    KLGE_RESULT(CKR_WRAPPED_KEY_LEN_RANGE, KL_PC_WRAPPED_KEY_LEN_RANGE),
    KLGE_RESULT(CKR_WRAPPING_KEY_HANDLE_INVALID, KL_PC_WRAPPING_KEY_HANDLE_INVALID),
    KLGE_RESULT(CKR_WRAPPING_KEY_SIZE_RANGE, KL_PC_WRAPPING_KEY_SIZE_RANGE),
    KLGE_RESULT(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, KL_PC_WRAPPING_KEY_TYPE_INCONSISTENT),
    KLGE_REASON(KLGE_R_WRONG_BIG_NUMBER, KL_PC_WRONG_BIG_NUMBER),
    KLGE_REASON(KLGE_R_UNKNOWN_KEY_TYPE, KL_PC_UNKNOWN_KEY_TYPE),
    KLGE_REASON(KLGE_R_NO_SESSION, KL_PC_DIDNOT_FIND_SESSION),
    // OpenSSL's own libraries.
    LIBRARY_REASON(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH, KL_PC_CEK_NOT_AUTHENTIC),
    LIBRARY_REASON(ERR_LIB_PEM, kEveryReason, KL_PC_PEM_ERROR),
    LIBRARY_REASON(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE, KL_PC_BASE64_DECODE_FAILED),
    LIBRARY_REASON(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, KL_PC_KEY_NOT_FOUND),
    LIBRARY_REASON(ERR_LIB_ASN1, kEveryReason, KL_PC_ASN1_ERROR),
    LIBRARY_REASON(ERR_LIB_CMS, CMS_R_CERTIFICATE_ALREADY_PRESENT, KL_PC_CMS_CERTIFICATE_ALREADY_PRESENT),
};

#undef LIBRARY_REASON
#undef KLGE_REASON
#undef KLGE_RESULT
#undef TOKEN_REASON
#undef TOKEN_RESULT

// Turns a table row into the library and reason numbers that actually appear in packed OpenSSL
// errors. PKCS#11 results go through the same mapper that the reporting library uses, so the
// reason matches what it pushes. Reason rows are used as written.
OpensslErrorHandler::Row resolve(const OpensslErrorRow& row) {
    switch (row.source) {
        case ReasonOf::TokenResult:
            // For example, CKR_PIN_INCORRECT becomes whatever reason pkcs11_map_error gives it,
            // filed under the token library's current number.
            return {get_libp11_lib_error_code(), static_cast<unsigned long>(pkcs11_map_error(row.value)),
                    row.name, row.code};
        case ReasonOf::TokenReason:
            return {get_libp11_lib_error_code(), row.value, row.name, row.code};
        case ReasonOf::KlgeResult:
            return {get_KLGE_lib_error_code(), static_cast<unsigned long>(kl_ge_convert_p11_err(row.value)),
                    row.name, row.code};
        case ReasonOf::KlgeReason:
            return {get_KLGE_lib_error_code(), row.value, row.name, row.code};
        // Falls out of the switch to the shared return below, which uses the row's own library
        // number.
        case ReasonOf::Library:
            break;
    }
    return {row.library, row.value, row.name, row.code};
}

}  // namespace

// Produces one Row per table row, in table order, and keeps rows whose keys repeat. The library
// numbers are read fresh on every call.
std::vector<OpensslErrorHandler::Row> OpensslErrorHandler::rows() {
    std::vector<Row> resolved;
    for (const OpensslErrorRow& row : opensslErrors) resolved.push_back(resolve(row));
    return resolved;
}

OpensslErrorHandler::OpensslErrorHandler() {
    // If two rows resolve to the same library and reason, the later row's code overwrites the
    // earlier one in the map.
    for (const Row& row : rows()) m_codes[row.library][row.reason] = row.code;
}

const OpensslErrorHandler& OpensslErrorHandler::instance() {
    // Built once; if building throws (out of memory) nothing is installed and
    // the next caller tries again.
    static const OpensslErrorHandler* handler = nullptr;
    static std::once_flag built;
    // The handler is never deleted, so the reference stays valid for the rest of the process. The
    // library numbers it holds are the ones in effect on this first call.
    std::call_once(built, [] { handler = new OpensslErrorHandler(); });
    return *handler;
}

// Matching goes exact reason first, then the library's reason-0 row, then KL_PC_DEFAULT_ERROR. For
// example, a PEM bad-base64 reason gives KL_PC_BASE64_DECODE_FAILED, while any other PEM reason
// falls back to KL_PC_PEM_ERROR.
kl_pc_error_code OpensslErrorHandler::lookup(unsigned long error) const {
    // OpenSSL 3 packs the library and reason differently from 1.1 (and drops
    // the function code); the macros take care of the layout.
    const auto library = m_codes.find(ERR_GET_LIB(error));
    // A library with no rows, such as one not named in the table, always gives the default code.
    if (library == m_codes.end()) return KL_PC_DEFAULT_ERROR;
    const auto& reasons = library->second;
    auto reason = reasons.find(ERR_GET_REASON(error));
    // Only PEM and ASN1 have a reason-0 row. An EVP reason other than an invalid key length
    // therefore misses here and gets the default code.
    if (reason == reasons.end()) reason = reasons.find(0);
    return reason == reasons.end() ? KL_PC_DEFAULT_ERROR : reason->second;
}

// When the queue is empty, ERR_get_error returns 0, and the exception is built from that value.
OpensslException::OpensslException()
    : OpensslException(ERR_get_error()) {}

OpensslException::OpensslException(unsigned long error)
    : m_error(error)
    , m_code(KL_PC_DEFAULT_ERROR)
    , m_text{} {
    // Entries behind the one taken are dropped so the next failure starts clean.
    ERR_clear_error();
    // The first exception in the process also builds the handler here.
    m_code = OpensslErrorHandler::instance().lookup(error);
    // The text is cut to fit m_text and always ends with a terminator. m_text starts zeroed, so
    // what() is a valid string even before this call.
    ERR_error_string_n(error, m_text, sizeof m_text);
}

// The error matches if either the token library or KLGE reported one of the answers, each answer
// first mapped through that library's own converter. An empty list matches nothing.
bool OpensslException::tokenAnswered(std::initializer_list<unsigned long> answers) const noexcept {
    const int library = ERR_GET_LIB(m_error);
    const unsigned long reason = ERR_GET_REASON(m_error);
    // Both libraries are checked for each answer, so the same CK_RV is recognised whichever
    // library passed it on.
    for (const CK_RV rv : answers) {
        if (library == get_libp11_lib_error_code() &&
            reason == static_cast<unsigned long>(pkcs11_map_error(rv)))
            return true;
        if (library == get_KLGE_lib_error_code() &&
            reason == static_cast<unsigned long>(kl_ge_convert_p11_err(rv)))
            return true;
    }
    return false;
}

bool OpensslException::objectGone() const noexcept {
    return tokenAnswered({CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID});
}

bool OpensslException::loginMayBeLost() const noexcept {
    // PKCS11_LOGIN_LOST is a reason constant of the token library, so it is compared directly and
    // only under that library's number.
    if (ERR_GET_LIB(m_error) == get_libp11_lib_error_code() && ERR_GET_REASON(m_error) == PKCS11_LOGIN_LOST)
        return true;
    // Besides a lost login, an invalid object or key handle and CKR_USER_NOT_LOGGED_IN from either
    // library also count.
    return objectGone() || tokenAnswered({CKR_USER_NOT_LOGGED_IN});
}

void raiseOpensslError() {
    // BOOST_THROW_EXCEPTION also records the file, line and function of this call in the thrown
    // boost::exception.
    BOOST_THROW_EXCEPTION(OpensslException());
}

// Every row of KL_X509_ERRORS expands to a case that throws its generated class, so each result in
// the list must have a distinct value or the switch will not compile.
void processX509Error(int error) {
    switch (error) {
#define KL_RAISE_X509_ERROR(result, Name, code, text)                                                        \
    case result:                                                                                             \
        BOOST_THROW_EXCEPTION(Name());
        KL_X509_ERRORS(KL_RAISE_X509_ERROR)
#undef KL_RAISE_X509_ERROR
        default:
            // This covers any result without a row, including X509_V_OK. Calling with 0 therefore
            // still throws CertificateVerificationException, so callers pass only failed results.
            BOOST_THROW_EXCEPTION(CertificateVerificationException());
    }
}
