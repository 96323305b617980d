// The engine's error libraries: PKCS#11 return value conversion and the texts OpenSSL shows.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "engine_err.h"

namespace {

// A PKCS#11 return value, the KLGE reason it converts to, and the reason text OpenSSL shows for
// that reason.
struct ConvertCase {
    CK_RV rv;
    int reason;
    const char* text;
};

TEST(KlgeErrors, ConvertsPkcs11ReturnValues) {
    // Reason texts are looked up through OpenSSL's tables, so the strings must be loaded first.
    ERR_load_KLGE_strings();
    // Values outside the standard set, the vendor's own and CKR_VENDOR_DEFINED, convert to
    // ERR_R_INTERNAL_ERROR and show OpenSSL's generic text.
    const ConvertCase cases[] = {
        {CKR_ARGUMENTS_BAD, 101, "pkcs11 arguments bad"},
        {CKR_ENCRYPTED_DATA_LEN_RANGE, 118, "pkcs11 encrypted data len range"},
        {CKR_FUNCTION_CANCELED, 120, "pkcs11 function canceled"},
        {CKR_FUNCTION_REJECTED, 124, "pkcs11 function rejected"},
        {CKR_OK, 147, "pkcs11 ok"},
        {CKR_PIN_INCORRECT, 151, "pkcs11 pin incorrect"},
        {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 188, "pkcs11 wrapping key type inconsistent"},
        {CKR_KL_DECRYPT_UNSUCCESSFUL, ERR_R_INTERNAL_ERROR, "internal error"},
        {CKR_VENDOR_DEFINED, ERR_R_INTERNAL_ERROR, "internal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kl_ge_convert_p11_err(c.rv), c.reason);
        // ERR_PACK with function 0 builds a code from the KLGE library and the reason alone.
        const char* text = ERR_reason_error_string(ERR_PACK(get_KLGE_lib_error_code(), 0, c.reason));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(get_KLGE_lib_error_code(), 0, KLGE_R_NO_SESSION)),
                 "unable to find any session");
}

// One error to raise: the library that raises it (KLGE or GOST), its function and reason codes,
// and the texts expected back; a null reason text means no text is expected.
struct EntryCase {
    bool klge;
    int function;
    int reason;
    const char* functionText;
    const char* reasonText;
};

// The function text of an entry is its function name; duplicated function numbers resolve to the later row.
TEST(KlgeErrors, EntriesCarryFunctionAndReasonTexts) {
    ERR_load_GOST_strings();
    ERR_load_KLGE_strings();
    const EntryCase cases[] = {
        {true, KLGE_F_DERIVE, 151, "derive", "pkcs11 pin incorrect"},
        {true, KLGE_F_UNWRAP, 184, "unwrap", "pkcs11 wrapped key invalid"},
        {true, KLGE_F_SIGN, 121, "sign", "pkcs11 function failed"},
        {true, KLGE_F_DIGEST_FINAL, KLGE_R_DIGEST_TOO_LONG, "digest_final", nullptr},
        {false, GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_WRONG_KEY_TYPE, "PKEY_GOST_ECCP_DECRYPT",
         "wrong key type"},
        {false, GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_CIPHER_NID, "PKEY_GOST_ECCP_DECRYPT",
         "error parsing cipher nid"},
    };
    // The two libraries need distinct codes, or entries raised by one would read with the other's
    // texts.
    EXPECT_NE(get_KLGE_lib_error_code(), get_GOST_lib_error_code());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.functionText);
        // Cleared so that the next get reads exactly the entry raised just below.
        ERR_clear_error();
        if (c.klge)
            KLGEerr(c.function, c.reason);
        else
            GOSTerr(c.function, c.reason);
        const char* func = nullptr;
        // ERR_get_error_all also returns the function text recorded with the entry.
        unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_GET_LIB(e), c.klge ? get_KLGE_lib_error_code() : get_GOST_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), c.reason);
        EXPECT_STREQ(func, c.functionText);
        const char* reason = ERR_reason_error_string(e);
        // The table expects no registered text for KLGE_R_DIGEST_TOO_LONG, so the lookup must
        // return null.
        if (c.reasonText == nullptr)
            EXPECT_EQ(reason, nullptr);
        else
            EXPECT_STREQ(reason, c.reasonText);
    }
}

}  // namespace
