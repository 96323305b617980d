// OpensslException: the earliest queued OpenSSL error becomes a coded error,
// keyed by error library (run-time numbers for the token library and KLGE)
// and reason, with a per-library fallback.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Exception.h"
#include "engine_err.h"
#include "libp11.h"

namespace {

enum class Lib { Token, Klge, Gost, Fixed };

struct MappingCase {
    Lib lib;
    int fixedLib;  // OpenSSL's own library number when lib is Fixed
    int reason;
    int code;
};

int libraryNumber(const MappingCase& c) {
    switch (c.lib) {
        case Lib::Token:
            return get_libp11_lib_error_code();
        case Lib::Klge:
            return get_KLGE_lib_error_code();
        case Lib::Gost:
            return get_GOST_lib_error_code();
        case Lib::Fixed:
            break;
    }
    return c.fixedLib;
}

const MappingCase mappingCases[] = {
    // OpenSSL's own libraries, with the reason-0 fallbacks.
    {Lib::Fixed, 6, 130, 94},  // EVP invalid key length
    {Lib::Fixed, 6, 131, 1},   // EVP has no fallback
    {Lib::Fixed, 9, 100, 32},  // PEM bad base64 decode
    {Lib::Fixed, 9, 108, 34},  // any other PEM reason
    {Lib::Fixed, 9, 0, 34},
    {Lib::Fixed, 11, 116, 20},  // X509 key values mismatch
    {Lib::Fixed, 11, 117, 1},
    {Lib::Fixed, 13, 1, 33},  // every ASN1 reason
    {Lib::Fixed, 13, 216, 33},
    {Lib::Fixed, 46, 175, 91},  // CMS certificate already present
    {Lib::Fixed, 46, 100, 1},   // CMS has no fallback
    {Lib::Fixed, 4, 65, 1},     // a library without rows
    // The token library under its run-time number.
    {Lib::Token, 0, 160, 17},    // CKR_PIN_INCORRECT
    {Lib::Token, 0, 1041, 167},  // vendor value 0x80000003
    {Lib::Token, 0, 2, 15},
    {Lib::Token, 0, 7, 2},
    {Lib::Token, 0, 84, 28},
    {Lib::Token, 0, 224, 3},
    {Lib::Token, 0, 257, 19},
    {Lib::Token, 0, 272, 94},
    {Lib::Token, 0, 512, 30},
    {Lib::Token, 0, 1025, 14},
    {Lib::Token, 0, 1034, 21},
    {Lib::Token, 0, 1037, 22},
    {Lib::Token, 0, 5, 1},  // no row, no fallback
    {Lib::Token, 0, 0, 1},
    // KLGE under its run-time number.
    {Lib::Klge, 0, 101, 2},
    {Lib::Klge, 0, 112, 103},
    {Lib::Klge, 0, 115, 107},
    {Lib::Klge, 0, 119, 134},
    {Lib::Klge, 0, 151, 17},  // "pkcs11 pin incorrect"
    {Lib::Klge, 0, 169, 152},
    {Lib::Klge, 0, 178, 93},
    {Lib::Klge, 0, 191, 136},
    {Lib::Klge, 0, 128, 1},  // "pkcs11 key changed" has no row
    {Lib::Klge, 0, 192, 1},
    // The GOST library has no rows at all.
    {Lib::Gost, 0, 128, 1},
    {Lib::Gost, 0, 160, 1},
};

std::string openSslText(unsigned long error) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

TEST(OpensslErrorMapping, QueuedErrorGetsTheCodeOfItsLibraryAndReason) {
    for (const MappingCase& c : mappingCases) {
        const int lib = libraryNumber(c);
        SCOPED_TRACE("library " + std::to_string(lib) + " reason " + std::to_string(c.reason));
        ERR_clear_error();
        ERR_raise(lib, c.reason);
        const unsigned long queued = ERR_peek_error();
        const OpensslException e;
        EXPECT_EQ(e.errorCode(), c.code);
        EXPECT_EQ(e.what(), openSslText(queued));
        EXPECT_EQ(ERR_peek_error(), 0UL);
        // The same value handed over directly maps the same way.
        EXPECT_EQ(OpensslException(queued).errorCode(), c.code);
    }
}

// The mapping table: every row written by the name of a constant, no library
// and reason twice (a later row would silently replace an earlier one), no
// PKCS#11 result that the library it names cannot report, and each row giving
// its code.
TEST(OpensslErrorMapping, TableNamesEveryReasonOnce) {
    std::set<std::pair<int, unsigned long>> seen;
    for (const OpensslErrorHandler::Row& row : OpensslErrorHandler::rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(row.name[0])));
        EXPECT_NE(row.reason, static_cast<unsigned long>(ERR_R_INTERNAL_ERROR));
        EXPECT_TRUE(seen.insert({row.library, row.reason}).second);
        EXPECT_EQ(OpensslException(ERR_PACK(row.library, 0, row.reason)).errorCode(), row.code);
    }
}

TEST(OpensslErrorMapping, RunTimeLibrariesAreUserLibrariesAndDistinct) {
    const int token = get_libp11_lib_error_code();
    const int klge = get_KLGE_lib_error_code();
    EXPECT_GE(token, ERR_LIB_USER);
    EXPECT_GE(klge, ERR_LIB_USER);
    EXPECT_NE(token, klge);
    EXPECT_NE(get_GOST_lib_error_code(), klge);
}

TEST(OpensslErrorMapping, EarliestEntryIsTakenAndTheRestDropped) {
    ERR_clear_error();
    ERR_raise(get_libp11_lib_error_code(), 160);
    ERR_raise(ERR_LIB_ASN1, 1);
    ERR_raise(ERR_LIB_PEM, 100);
    const OpensslException e;
    EXPECT_EQ(e.errorCode(), 17);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpensslErrorMapping, EmptyQueueGivesDefaultCode) {
    ERR_clear_error();
    const OpensslException e;
    EXPECT_EQ(e.errorCode(), Exception::defaultErrorCode());
    EXPECT_EQ(e.what(), openSslText(0));
}

// The text is OpenSSL 3's string of the entry, with the texts the token
// library and the engine registered for their libraries.
TEST(OpensslErrorMapping, TextShowsRegisteredLibraryTexts) {
    ERR_load_PKCS11_strings();
    ERR_load_KLGE_strings();
    const struct {
        int library;
        int reason;
        const char* parts[2];
    } cases[] = {
        {get_libp11_lib_error_code(), 160, {"PKCS11 library", "PIN incorrect"}},
        {get_KLGE_lib_error_code(), 151, {"lib(", "pkcs11 pin incorrect"}},
    };
    for (const auto& c : cases) {
        ERR_clear_error();
        ERR_raise(c.library, c.reason);
        const OpensslException e;
        const std::string text = e.what();
        EXPECT_EQ(e.errorCode(), 17) << text;
        EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
        for (const char* part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

// What OpenSSL 3 itself queues for bad certificate input maps to the codes
// pages have always seen for it.
TEST(OpensslErrorMapping, OpenSslFailuresOnBadCertificates) {
    const struct {
        const char* name;
        std::string pem;
        int code;
    } cases[] = {
        {"bad Base64", "-----BEGIN CERTIFICATE-----\nMIIB!!!!AAAA\n-----END CERTIFICATE-----\n", 32},
        {"bad DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 33},
        {"no PEM", "hello", 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        BIO* bio = BIO_new_mem_buf(c.pem.data(), static_cast<int>(c.pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        EXPECT_EQ(certificate, nullptr);
        X509_free(certificate);
        EXPECT_EQ(OpensslException().errorCode(), c.code);
    }
    const unsigned char truncated[] = {0x30, 0x03, 0x02, 0x01};
    const unsigned char* in = truncated;
    ERR_clear_error();
    EXPECT_EQ(d2i_X509(nullptr, &in, sizeof truncated), nullptr);
    EXPECT_EQ(OpensslException().errorCode(), 33);
}

TEST(OpensslErrorMapping, TextOutlivesTheErrorQueue) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, 100);
    const OpensslException e;
    EXPECT_EQ(std::string(e.what()).rfind("error:", 0), 0u);
    const std::string before = e.what();
    ERR_raise(ERR_LIB_ASN1, 1);
    ERR_clear_error();
    EXPECT_EQ(e.what(), before);
    EXPECT_EQ(e.errorCode(), 32);
}

}  // namespace
