// Shared helpers of the key, certificate and request tests: certificates
// built in software with chosen fields, and OpenSSL holders.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <kl/openssl_ptr.h>

#include "Exception.h"

namespace objtest {

// A software P-256 key, made once per process.
inline EVP_PKEY* softwareKey() {
    static Openssl::Ptr<EVP_PKEY> key([] {
        EVP_PKEY* made = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
        EVP_PKEY_keygen(ctx, &made);
        EVP_PKEY_CTX_free(ctx);
        return made;
    }());
    return key.get();
}

// A time of a given ASN.1 type holding exactly the given text, checked or not.
inline ASN1_TIME* rawTime(int type, const std::string& text) {
    ASN1_TIME* time = ASN1_STRING_type_new(type);
    ASN1_STRING_set(time, text.data(), static_cast<int>(text.size()));
    return time;
}

// The fields of a test certificate; extensions are OpenSSL configuration
// texts by object number, or raw DER values by dotted identifier.
struct CertSpec {
    std::string serialHex = "01A2";
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test"}};
    int notBeforeType = V_ASN1_UTCTIME;
    std::string notBefore = "200101000000Z";
    int notAfterType = V_ASN1_GENERALIZEDTIME;
    std::string notAfter = "20500101000000Z";
    std::vector<std::pair<int, std::string>> extensions;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> rawExtensions;
    std::vector<std::string> policies;  // certificate policies by name or dotted identifier
    // The certified key (default: the software key) and the issuer's name
    // (default: the subject's); the certificate is always signed with the
    // software key.
    EVP_PKEY* subjectKey = nullptr;
    std::vector<std::pair<std::string, std::string>> issuer;
};

inline Openssl::Ptr<X509> makeCertificate(const CertSpec& fields) {
    Openssl::Ptr<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, fields.serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& entry : fields.subject)
        X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1, 0);
    if (fields.issuer.empty()) {
        X509_set_issuer_name(cert.get(), name);
    } else {
        X509_NAME* issuer = X509_get_issuer_name(cert.get());
        for (const auto& entry : fields.issuer)
            X509_NAME_add_entry_by_txt(issuer, entry.first.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1,
                                       0);
    }
    ASN1_TIME* notBefore = rawTime(fields.notBeforeType, fields.notBefore);
    ASN1_TIME* notAfter = rawTime(fields.notAfterType, fields.notAfter);
    X509_set1_notBefore(cert.get(), notBefore);
    X509_set1_notAfter(cert.get(), notAfter);
    ASN1_TIME_free(notBefore);
    ASN1_TIME_free(notAfter);
    X509_set_pubkey(cert.get(), fields.subjectKey ? fields.subjectKey : softwareKey());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& extension : fields.extensions) {
        X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.first,
                                                   const_cast<char*>(extension.second.c_str()));
        EXPECT_NE(made, nullptr) << extension.second;
        X509_add_ext(cert.get(), made, -1);
        X509_EXTENSION_free(made);
    }
    if (!fields.policies.empty()) {
        STACK_OF(POLICYINFO)* infos = sk_POLICYINFO_new_null();
        for (const std::string& policy : fields.policies) {
            POLICYINFO* info = POLICYINFO_new();
            ASN1_OBJECT_free(info->policyid);
            info->policyid = OBJ_txt2obj(policy.c_str(), 0);
            sk_POLICYINFO_push(infos, info);
        }
        X509_EXTENSION* made = X509V3_EXT_i2d(NID_certificate_policies, 0, infos);
        X509_add_ext(cert.get(), made, -1);
        X509_EXTENSION_free(made);
        sk_POLICYINFO_pop_free(infos, POLICYINFO_free);
    }
    for (const auto& raw : fields.rawExtensions) {
        ASN1_OBJECT* object = OBJ_txt2obj(raw.first.c_str(), 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, raw.second.data(), static_cast<int>(raw.second.size()));
        X509_EXTENSION* made = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
        X509_add_ext(cert.get(), made, -1);
        X509_EXTENSION_free(made);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(object);
    }
    EXPECT_GT(X509_sign(cert.get(), softwareKey(), EVP_sha256()), 0);
    return cert;
}

inline std::vector<unsigned char> der(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::vector<unsigned char> bytes(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}

// What was written into a memory BIO. The tests read their BIOs with this
// rather than with the code under test, so a fault there cannot hide itself.
inline std::string bioText(BIO* memory) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    return std::string(data, static_cast<size_t>(length > 0 ? length : 0));
}

inline std::string pem(X509* cert) {
    const Openssl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioText(bio.get());
}

// The Base64 body of a PEM text on one line.
inline std::string base64Body(const std::string& pemText) {
    std::string body;
    size_t start = pemText.find('\n') + 1;
    const size_t end = pemText.find("-----END");
    for (size_t k = start; k < end; ++k)
        if (pemText[k] != '\n') body += pemText[k];
    return body;
}

// The diagnostic comment of the BadParamsException the call raises ("(none)"
// for one without a comment, "" when it raises none or another error).
template <typename Call>
std::string badParamsComment(Call call) {
    try {
        call();
    } catch (const BadParamsException& error) {
        const std::string* comment = boost::get_error_info<tag_comment>(error);
        return comment ? *comment : "(none)";
    } catch (...) {}
    return "";
}

// Runs the call and answers the code of the Exception it raised (0: none).
template <typename Call>
int errorCodeOf(Call call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return 0;
}

}  // namespace objtest
