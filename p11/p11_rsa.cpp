// Token RSA method: OpenSSL's RSA code keeps the public operations and the
// padding; private encryption and decryption run on the token through the
// key data record of the token RSA key.

#include "libp11-int.h"

#include <cstdio>

namespace {

RSA_METHOD* tokenMethod = nullptr;

kl_ge_key_data* keyData(RSA* rsa) {
    return static_cast<kl_ge_key_data*>(RSA_get_ex_data(rsa, 0));
}

bool paddingSupported(int padding) {
    if (padding == RSA_PKCS1_PADDING) return true;
    std::fputs("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n", stdout);
    std::fflush(stdout);
    return false;
}

// Reads the public part of a token RSA key. The token method and the key
// data record are set before the key is assigned to its EVP_PKEY, so that
// OpenSSL 3 treats it as a foreign key and never exports it to a provider
// without its private part.
int getRsaKey(PKCS11_KEY* key, EVP_PKEY* pkey) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    CK_BBOOL sensitive = 0, extractable = 0;
    if (pkcs11_getattr(token, object, CKA_SENSITIVE, &sensitive, sizeof sensitive) != 0 ||
        pkcs11_getattr(token, object, CKA_EXTRACTABLE, &extractable, sizeof extractable) != 0)
        return -1;
    BIGNUM *n = nullptr, *e = nullptr;
    if (pkcs11_getattr_bn(token, object, CKA_MODULUS, &n) != 0 ||
        pkcs11_getattr_bn(token, object, CKA_PUBLIC_EXPONENT, &e) != 0) {
        BN_free(n);
        BN_free(e);
        return -1;
    }
    RSA* rsa = RSA_new();
    const RSA_METHOD* meth = PKCS11_get_rsa_method();
    if (rsa == nullptr || meth == nullptr || !RSA_set_method(rsa, meth) ||
        !RSA_set0_key(rsa, n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return -1;
    }
    kl_ge_key_data* kd = get_kl_ge_key_data(key);
    if (kd == nullptr || !RSA_set_ex_data(rsa, 0, kd) || !EVP_PKEY_assign_RSA(pkey, rsa)) {
        RSA_set_ex_data(rsa, 0, nullptr);
        pkcs11_free_kl_ge_key_data(kd);
        RSA_free(rsa);
        return -1;
    }
    return 0;
}

}  // namespace

const PKCS11_key_ops pkcs11_rsa_ops = {EVP_PKEY_RSA, getRsaKey};

// Token RSA signing into a buffer of `room` bytes that the caller owns: the
// room the token is told of and the most it may report. The token signs with
// the key OpenSSL holds, so its signature has that key's modulus size
// (RSA_size): a buffer with less room is refused as the token refuses it, but
// before the token is asked, since a C_Sign refused for its room would leave
// the signing operation open on the session. A signature of another length is
// no signature of the key: a module fault.
int pkcs11_rsa_sign(int flen, const unsigned char* from, unsigned char* to, size_t room, RSA* rsa,
                    int padding) {
    kl_ge_key_data* kd = keyData(rsa);
    if (kd == nullptr) return -1;
    if (!paddingSupported(padding)) return -1;
    int size = pkcs11_get_sig_size(kd);
    if (flen < 0 || flen + RSA_PKCS1_PADDING_SIZE > size) return -1;
    const CK_ULONG keyLength = static_cast<CK_ULONG>(RSA_size(rsa));
    if (room < keyLength) {
        P11err_rv(PKCS11_F_RSA_SIGN, CKR_BUFFER_TOO_SMALL);
        return -1;
    }
    CK_FUNCTION_LIST_PTR funcs = kd->session->funcs;
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG outLen = room;
    pkcs11_clear_output(to, room);
    CK_RV rv = funcs->C_SignInit(kd->session->session, &mech, kd->object);
    if (rv == CKR_OK)
        rv = funcs->C_Sign(kd->session->session, const_cast<CK_BYTE_PTR>(from), static_cast<CK_ULONG>(flen),
                           to, &outLen);
    rv = Pkcs11::checkOutput(rv, outLen, room);
    if (rv == CKR_OK && outLen != keyLength) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_RSA_SIGN, rv);
        return -1;
    }
    return static_cast<int>(outLen);
}

extern "C" {

// OpenSSL's private operations write into its output buffer of the key's
// modulus size (RSA_size): that is their room. A key without its record is no
// token key, and may have no modulus to give a size.
int PKCS11_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    if (keyData(rsa) == nullptr) return -1;
    return pkcs11_rsa_sign(flen, from, to, static_cast<size_t>(RSA_size(rsa)), rsa, padding);
}

// A token failure gives -1: OpenSSL would take 0 for an empty plaintext. An
// encrypted block longer than the modulus belongs to no key of this size: it
// is refused before the token is asked, with the result a token gives for it.
int PKCS11_private_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    if (!paddingSupported(padding)) return -1;
    kl_ge_key_data* kd = keyData(rsa);
    if (kd == nullptr || flen < 0) return -1;
    const CK_ULONG room = static_cast<CK_ULONG>(RSA_size(rsa));
    if (static_cast<CK_ULONG>(flen) > room) {
        P11err_rv(PKCS11_F_RSA_DECRYPT, CKR_ENCRYPTED_DATA_LEN_RANGE);
        return -1;
    }
    CK_FUNCTION_LIST_PTR funcs = kd->session->funcs;
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG outLen = room;
    pkcs11_clear_output(to, outLen);
    CK_RV rv = funcs->C_DecryptInit(kd->session->session, &mech, kd->object);
    if (rv == CKR_OK)
        rv = funcs->C_Decrypt(kd->session->session, const_cast<CK_BYTE_PTR>(from),
                              static_cast<CK_ULONG>(flen), to, &outLen);
    rv = Pkcs11::checkOutput(rv, outLen, room);
    if (rv != CKR_OK) {
        P11err_rv(PKCS11_F_RSA_DECRYPT, rv);
        return -1;
    }
    return static_cast<int>(outLen);
}

RSA_METHOD* PKCS11_get_rsa_method(void) {
    if (tokenMethod != nullptr) return tokenMethod;
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m == nullptr) return nullptr;
    if (!RSA_meth_set1_name(m, "libp11 RSA method") || !RSA_meth_set_priv_enc(m, PKCS11_private_encrypt) ||
        !RSA_meth_set_priv_dec(m, PKCS11_private_decrypt)) {
        RSA_meth_free(m);
        return nullptr;
    }
    tokenMethod = m;
    return tokenMethod;
}

}  // extern "C"
