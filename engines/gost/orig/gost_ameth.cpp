// Key ASN.1 methods: gost-engine's, copied; GOST R 34.10 keys free the key
// data record of a token key together with the EC key.
#include <openssl/ec.h>

#include "gost_backend.h"
#include "gost_methods.h"
#include "p11_session.h"

// Returns 0 and leaves *ameth untouched on a null out-pointer or when gost-engine has no method
// for nid. EVP_PKEY_asn1_copy takes the source's functions, while the id, flags and names passed
// to EVP_PKEY_asn1_new stay those of the new method.
extern "C" int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemstr,
                                   const char* info) {
    if (ameth == nullptr) return 0;
    const EVP_PKEY_ASN1_METHOD* source = klgost::gostAsn1Method(nid);
    if (source == nullptr) return 0;
    int id = 0, base = 0, flags = 0;
    EVP_PKEY_asn1_get0_info(&id, &base, &flags, nullptr, nullptr, source);
    EVP_PKEY_ASN1_METHOD* method = EVP_PKEY_asn1_new(nid, flags & ~ASN1_PKEY_DYNAMIC, pemstr, info);
    if (method == nullptr) return 0;
    EVP_PKEY_asn1_copy(method, source);
    if (nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256 || nid == NID_id_GostR3410_2012_512)
        EVP_PKEY_asn1_set_free(method, pkey_free_gost_ec);
    *ameth = method;
    return 1;
}

// As the replacement free function, this replaces the default free, so it must free the EC key
// itself. Ex-data slot 0 is cleared before the record goes, and the record drops one reference to
// its session wrapper. The last reference closes the token session.
extern "C" void pkey_free_gost_ec(EVP_PKEY* key) {
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key));
    if (ec == nullptr) return;
    if (auto* record = static_cast<kl_ge_key_data*>(EC_KEY_get_ex_data(ec, 0))) {
        EC_KEY_set_ex_data(ec, 0, nullptr);
        kl_ge_p11_session_free(record->session);
        OPENSSL_free(record);
    }
    EC_KEY_free(ec);
}
