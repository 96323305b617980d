// A short-lived handle on one private key of a token: its label, id, the
// OpenSSL key object that routes signing and decryption to the token, and the
// token library's key record for direct token calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <openssl/evp.h>

#include "libp11.h"

class CryptoBase;

class PrivateKeyBase : private boost::noncopyable {
public:
    // One piece of key information a caller can ask for.
    enum KeyInfo {
        KEY_INFO_NEED_VISUALIZATION = 0,  // the confirmation flag (needVisualization)
        KEY_INFO_ALGORITHM = 1,           // the public-key algorithm
    };

    virtual ~PrivateKeyBase() = default;
    virtual std::string getLabel() = 0;
    // The key id in colon hex.
    virtual std::string getId() const = 0;
    virtual void setLabel(const std::string& label) = 0;
    // The OpenSSL key object of the token key; the key record keeps it.
    virtual EVP_PKEY* getEvpPkey() = 0;
    virtual PKCS11_key_st* pkcs11Key() const = 0;
    virtual bool needVisualization() const = 0;
};

// A key record of the token library's key cache. The record belongs to the
// library and is dropped on the next login or logout of its token, so a
// PrivateKey lives only inside the operation that made it.
class PrivateKey : public PrivateKeyBase {
public:
    // Raises BadParamsException when key is null.
    PrivateKey(const CryptoBase* crypto, PKCS11_KEY* key);
    ~PrivateKey() override;

    std::string getLabel() override;
    std::string getId() const override;
    void setLabel(const std::string& label) override;
    EVP_PKEY* getEvpPkey() override;
    PKCS11_key_st* pkcs11Key() const override;
    bool needVisualization() const override;

private:
    const CryptoBase* m_crypto;
    PKCS11_KEY* m_key;
    std::vector<uint8_t> m_id;
};
