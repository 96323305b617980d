// The token library's error library: reason mapping, library number, texts
// and the function text carried by each queued entry.

#include "libp11-int.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A standard result keeps its own value as its reason (CKR_PIN_INCORRECT, 0xA0, gives 160). Vendor
// results 0x80000001 to 0x80000007 give 1039 to 1045. Anything above that range falls back to 5,
// CKR_GENERAL_ERROR.
TEST(ErrorLibrary, MapsModuleResultsToReasons) {
    struct Case {
        CK_RV rv;
        int reason;
    };
    const Case cases[] = {
        {CKR_OK, 0},
        {CKR_PIN_INCORRECT, 160},
        {CKR_FUNCTION_REJECTED, 0x200},
        {0x80000001UL, 1039},
        {0x80000007UL, 1045},
        {0x80000008UL, 5},
        {~0UL, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(pkcs11_map_error(c.rv), c.reason) << std::hex << c.rv;
}

// P11err queues an entry before any registration, so the library number is taken on first use.
// Registering the strings afterwards must reuse that number, or the earlier entry would lose its
// library text.
TEST(ErrorLibrary, NumberTakenOnFirstUseIsKeptByRegistration) {
    ERR_clear_error();
    P11err(PKCS11_F_LOGIN, PKCS11_NO_SESSION);
    unsigned long e = ERR_peek_error();
    int lib = get_libp11_lib_error_code();
    // The number is allocated at run time, so it lies at or above ERR_LIB_USER.
    EXPECT_GE(lib, ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_LIB(e), lib);
    ERR_load_PKCS11_strings();
    EXPECT_EQ(get_libp11_lib_error_code(), lib);
    EXPECT_STREQ(ERR_lib_error_string(e), "PKCS11 library");
    ERR_clear_error();
}

// A function code without a name, such as 21 here, shows up as func(21). The file and line given
// to ERR_libp11_error travel with the entry.
TEST(ErrorLibrary, EntriesCarryReasonTextAndFunction) {
    ERR_load_PKCS11_strings();
    struct Case {
        int function;
        int reason;
        const char* functionText;
        const char* reasonText;
    };
    const Case cases[] = {
        {1, 1025, "PKCS11_CTX_load", "Unable to load PKCS#11 module"},
        {1, 1026, "PKCS11_CTX_load", "Already loaded module for PKCS11 context"},
        {5, 160, "PKCS11_login", "PIN incorrect"},
        {21, 1029, "func(21)", "No session open"},
        {57, 5, "PKCS11_wait_for_slot_event", "General Error"},
        {51, 1035, "PKCS11_find_key_by_id", "Key not found in cache"},
    };
    for (const Case& c : cases) {
        // Clearing first makes ERR_get_error_all read the entry just queued.
        ERR_clear_error();
        ERR_libp11_error(c.function, c.reason, "here.c", 7);
        const char *file = nullptr, *func = nullptr;
        int line = 0;
        unsigned long e = ERR_get_error_all(&file, &line, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_GET_LIB(e), get_libp11_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), c.reason);
        EXPECT_STREQ(func, c.functionText);
        EXPECT_STREQ(ERR_reason_error_string(e), c.reasonText);
        EXPECT_STREQ(file, "here.c");
        EXPECT_EQ(line, 7);
    }
}

// The reason table: each reason once, written by the name of its constant
// (the library's own PKCS11_* reasons below the vendor values, the PKCS#11
// results below them), with the text OpenSSL then shows for it.
TEST(ErrorLibrary, ReasonTableNamesEachReasonOnce) {
    ERR_load_PKCS11_strings();
    size_t count = 0;
    const pkcs11_reason_text* rows = pkcs11_reason_texts(&count);
    ASSERT_GT(count, 0u);
    std::set<unsigned long> seen;
    for (size_t i = 0; i < count; ++i) {
        const pkcs11_reason_text& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        EXPECT_TRUE(seen.insert(row.reason).second);
        if (name.rfind("PKCS11_", 0) == 0) {
            // The library's own reasons lie around the vendor values' 1039 to 1045.
            EXPECT_GE(row.reason, static_cast<unsigned long>(PKCS11_LOAD_MODULE_ERROR));
            // The seven vendor reasons, from PKCS11_VENDOR_REASON_FIRST to six above it, belong to
            // the mapped vendor results, so the library's own reasons must avoid them.
            EXPECT_TRUE(row.reason < static_cast<unsigned long>(PKCS11_VENDOR_REASON_FIRST) ||
                        row.reason > static_cast<unsigned long>(PKCS11_VENDOR_REASON_FIRST + 6));
        } else {
            EXPECT_EQ(name.rfind("CKR_", 0), 0u);
            // Reasons that carry a PKCS#11 result all lie below the library's first own reason.
            EXPECT_LT(row.reason, static_cast<unsigned long>(PKCS11_LOAD_MODULE_ERROR));
        }
        // The text is found by library and reason alone, so the packed code carries function 0.
        EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(get_libp11_lib_error_code(), 0, row.reason)), row.text);
    }
}

// The length is passed explicitly, so the input needs no terminator. Only trailing blanks are
// dropped; leading and inner ones stay, and an all-blank or empty input gives an empty string.
TEST(ErrorLibrary, StrdupTrimsTrailingBlanksOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {std::string(32, ' '), ""},
        {"Vorel Co.                       ", "Vorel Co."},
        {"  a b  ", "  a b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char* s = pkcs11_strdup(c.in.data(), c.in.size());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.out);
        OPENSSL_free(s);
    }
}

// Each listed NID must yield a group that passes EC_GROUP_check and reports the same curve name. A
// curve outside these sets, such as prime256v1, gives null.
TEST(GostCurves, EveryParameterSetIsAValidGroup) {
    for (int nid : {839, 840, 841, 842, 843, 844, 998, 999}) {
        EC_GROUP* g = pkcs11_gost_group(nid);
        ASSERT_NE(g, nullptr) << nid;
        EXPECT_EQ(EC_GROUP_check(g, nullptr), 1) << nid;
        EXPECT_EQ(EC_GROUP_get_curve_name(g), nid);
        EC_GROUP_free(g);
    }
    EXPECT_EQ(pkcs11_gost_group(NID_X9_62_prime256v1), nullptr);
}

}  // namespace
