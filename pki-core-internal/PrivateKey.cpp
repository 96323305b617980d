#include "PrivateKey.h"

#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"

namespace {
// The vendor's one-byte key attribute that asks the token to have every use
// of the key confirmed on its display.
constexpr unsigned long kConfirmationAttribute = 0x80002001UL;
}  // namespace

PrivateKey::PrivateKey(const CryptoBase* crypto, PKCS11_KEY* key)
    : m_crypto(crypto)
    , m_key(key) {
    if (!key) BOOST_THROW_EXCEPTION(BadParamsException());
    if (key->id && key->id_len > 0) m_id.assign(key->id, key->id + key->id_len);
}

PrivateKey::~PrivateKey() = default;

std::string PrivateKey::getLabel() {
    return m_key->label ? std::string(m_key->label) : std::string();
}

std::string PrivateKey::getId() const {
    return toHex(m_id.begin(), m_id.end());
}

void PrivateKey::setLabel(const std::string& label) {
    // The terminating zero goes to the token too, so the library's copy of
    // the label, which takes exactly the bytes passed, stays a C text.
    std::vector<char> value(label.begin(), label.end());
    value.push_back('\0');
    if (m_crypto->libp11()->set_key_attr_value(m_key, CKA_LABEL, value.data(), value.size()) != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
}

EVP_PKEY* PrivateKey::getEvpPkey() {
    EVP_PKEY* key = m_crypto->libp11()->get_private_key(m_key);
    if (!key) BOOST_THROW_EXCEPTION(OpensslException());
    return key;
}

PKCS11_key_st* PrivateKey::pkcs11Key() const {
    return m_key;
}

bool PrivateKey::needVisualization() const {
    unsigned char confirm = 0;
    unsigned long length = sizeof confirm;
    if (m_crypto->libp11()->get_key_attr_value(m_key, kConfirmationAttribute, &confirm, &length) != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    return confirm != 0;
}
