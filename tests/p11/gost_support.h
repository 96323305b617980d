// Helpers of the key and operation tests: the gost engine for OpenSSL's GOST
// key types, the openssl command line as an outside checker, and key-pair
// generation requests.
#pragma once

#include "p11_test_support.h"

#include <openssl/engine.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace p11test {

// Makes the gost engine OpenSSL's default so that GOST key types exist.
inline void useGostEngine() {
    static ENGINE* gost = [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (e != nullptr && ENGINE_init(e)) ENGINE_set_default(e, ENGINE_METHOD_ALL);
        return e;
    }();
    ASSERT_NE(gost, nullptr) << "gost engine not available";
}

// Runs a shell command; its standard output, or a failure.
inline ::testing::AssertionResult run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return ::testing::AssertionFailure() << "popen " << cmd;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = pclose(p);
    if (out != nullptr) *out = text;
    if (rc != 0) return ::testing::AssertionFailure() << cmd << " -> " << rc << ": " << text;
    return ::testing::AssertionSuccess();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string str(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// PEM "PUBLIC KEY" of an OpenSSL key.
inline std::string publicPem(EVP_PKEY* pkey) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    return pem;
}

// A key-pair generation request of one kind.
struct KeyKind {
    const char* name;
    CK_KEY_TYPE keyType;
    Bytes params;      // CKA_GOSTR3410_PARAMS
    Bytes hashParams;  // CKA_GOSTR3411_PARAMS, empty: none
    int evpType;
    unsigned long hashType;  // hash code for signing
    size_t hashLen;
};

inline const Bytes kHash2001 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
inline const Bytes kHash2012 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
inline Bytes paramSet(unsigned char arc, unsigned char last) {
    return {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, arc, last};
}
inline Bytes paramSet512(unsigned char last) {
    return {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, last};
}

inline const KeyKind kGost2001 = {"2001", CKK_GOSTR3410, paramSet(0x23, 1), kHash2001, 811, 1, 32};
inline const KeyKind kGost2012_256 = {"2012-256", CKK_GOSTR3410, paramSet(0x23, 1), kHash2012, 979, 2, 32};
inline const KeyKind kGost2012_512 = {"2012-512", CKK_KL_GOSTR3410_512, paramSet512(1), {}, 980, 4, 64};

// Generates a GOST key pair; the request's texts live in the arguments.
inline int generateGost(PKCS11_TOKEN* token, const KeyKind& kind, const Bytes& id, int flags,
                        const char* label = "Kalvern key", const char* subject = "marker") {
    PKCS11_keygen_attr_st a = {};
    a.key_type = kind.keyType;
    a.gost_params = kind.params.data();
    a.gost_params_len = kind.params.size();
    a.hash_params = kind.hashParams.empty() ? nullptr : kind.hashParams.data();
    a.hash_params_len = kind.hashParams.size();
    a.id = id.data();
    a.id_len = id.size();
    a.label = label;
    a.subject = subject;
    a.flags = flags;
    return PKCS11_generate_GOST_key(token, &a);
}

inline int generateRsa(PKCS11_TOKEN* token, unsigned bits, const Bytes& id, int flags = 0) {
    PKCS11_keygen_attr_st a = {};
    a.id = id.data();
    a.id_len = id.size();
    a.label = "rsa";
    a.flags = flags;
    return PKCS11_generate_RSA_key(token, bits, &a);
}

// The private key record with this id in the token's cache.
inline PKCS11_KEY* privateKey(PKCS11_TOKEN* token, const Bytes& id) {
    return PKCS11_find_key_by_id(token, const_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
}

}  // namespace p11test
