// Owning holders for OpenSSL objects: Openssl::Ptr<T> is a unique_ptr that
// frees its object with the matching OpenSSL free function, so every way out
// of a function releases what it made. Shared by every layer and the tests.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Openssl {

// The free function of each type a Ptr may hold.
template <typename T>
struct Free;

#define KL_OPENSSL_FREE(Type, freeFunction)                                                                  \
    template <>                                                                                              \
    struct Free<Type> {                                                                                      \
        void operator()(Type* object) const noexcept { freeFunction(object); }                               \
    }

// ASN1_INTEGER, ASN1_OCTET_STRING, ASN1_TIME and the other string types are
// all ASN1_STRING, freed by one function.
KL_OPENSSL_FREE(ASN1_STRING, ASN1_STRING_free);
KL_OPENSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free);
KL_OPENSSL_FREE(ASN1_TYPE, ASN1_TYPE_free);
KL_OPENSSL_FREE(BIGNUM, BN_free);
KL_OPENSSL_FREE(BIO, BIO_free_all);
KL_OPENSSL_FREE(BN_CTX, BN_CTX_free);
KL_OPENSSL_FREE(CMS_ContentInfo, CMS_ContentInfo_free);
KL_OPENSSL_FREE(EC_GROUP, EC_GROUP_free);
KL_OPENSSL_FREE(EC_KEY, EC_KEY_free);
KL_OPENSSL_FREE(EC_POINT, EC_POINT_free);
KL_OPENSSL_FREE(ENGINE, ENGINE_free);
KL_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
KL_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
KL_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free);
KL_OPENSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
KL_OPENSSL_FREE(OSSL_PROVIDER, OSSL_PROVIDER_unload);
KL_OPENSSL_FREE(RSA, RSA_free);
KL_OPENSSL_FREE(X509, X509_free);
KL_OPENSSL_FREE(X509_ATTRIBUTE, X509_ATTRIBUTE_free);
KL_OPENSSL_FREE(X509_CRL, X509_CRL_free);
KL_OPENSSL_FREE(X509_EXTENSION, X509_EXTENSION_free);
KL_OPENSSL_FREE(X509_NAME, X509_NAME_free);
KL_OPENSSL_FREE(X509_REQ, X509_REQ_free);
KL_OPENSSL_FREE(X509_SIG, X509_SIG_free);
KL_OPENSSL_FREE(X509_STORE, X509_STORE_free);
KL_OPENSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free);

#undef KL_OPENSSL_FREE

// Stacks that OpenSSL hands out with a reference to each element (the
// certificates and CRLs of CMS_get1_certs and CMS_get1_crls).
template <>
struct Free<STACK_OF(X509)> {
    void operator()(STACK_OF(X509) * certificates) const noexcept {
        sk_X509_pop_free(certificates, X509_free);
    }
};
template <>
struct Free<STACK_OF(X509_CRL)> {
    void operator()(STACK_OF(X509_CRL) * crls) const noexcept { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};

// Memory handed out by OpenSSL's allocator (texts of BN_bn2hex, i2d buffers).
template <>
struct Free<char> {
    void operator()(char* text) const noexcept { OPENSSL_free(text); }
};
template <>
struct Free<unsigned char> {
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free<T>>;

}  // namespace Openssl
