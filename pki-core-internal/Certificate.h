// An X.509 certificate as the system handles it: made from page text (PEM or
// bare Base64) or copied from a token record, with its category, token object
// id and the SHA-1 digest whose colon hex is the certificate handle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libp11.h"

// The entries of an X.509 name in order: (attribute long name, value).
typedef std::vector<std::pair<std::string, std::string>> DistinguishedName;

class CertificateBase : private boost::noncopyable {
public:
    // The certificate properties a caller can select one of.
    enum CertificateInfo {
        CERTIFICATE_INFO_SERIAL_NUMBER = 0,
    };

    virtual ~CertificateBase() = default;
    // Borrowed: the certificate keeps it.
    virtual X509* x509() const = 0;
    // A new copy that the caller frees.
    virtual X509* x509_dup() = 0;
    // A new reference that the caller frees.
    virtual EVP_PKEY* publicKey() const = 0;
    // 0 unspecified, 1 user, 2 certificate authority, 3 other.
    virtual unsigned long category() const = 0;
    // Colon hex of the SHA-1 digest of the DER encoding.
    virtual std::string handle() const = 0;
    virtual void setId(const std::vector<uint8_t>& id) = 0;
    virtual std::vector<uint8_t> getId() const = 0;
    virtual std::string text() const = 0;
    virtual DistinguishedName subject() const = 0;
    virtual DistinguishedName issuer() const = 0;
    virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
    virtual boost::posix_time::ptime validNotBefore() const = 0;
    virtual boost::posix_time::ptime validNotAfter() const = 0;
    // OpenSSL's key usage bits; 0xFFFFFFFF without the extension.
    virtual uint32_t keyUsage() const = 0;
    virtual std::vector<std::string> extKeyUsage() const = 0;
    virtual std::vector<std::string> policies() const = 0;
    virtual std::string subjectSignTool() const = 0;
};

class Certificate : public CertificateBase {
public:
    // The 20 digest bytes a handle stands for.
    typedef std::array<uint8_t, 20> HandleType;

    // From PEM or bare Base64 text; white space and armour lines are ignored.
    Certificate(std::string text, unsigned long category);
    // From a token record, which is only read.
    Certificate(const PKCS11_CERT* record, unsigned long category);

    // The digest bytes of a handle text; BadParamsException unless the text
    // is colon hex of exactly 20 bytes.
    static HandleType parseHandle(const std::string& handle);
    // Text without white space, stripped of its PEM armour: everything up to
    // and including the last begin line, and everything from the first end
    // line on. Time linear in the text's length.
    static std::string stripArmour(std::string text);
    // The bytes of a text read as certificate texts are (PEM or bare Base64,
    // white space anywhere and armour lines ignored); Base64DecodeException
    // when what is left is not Base64.
    static std::vector<uint8_t> decodeText(std::string text);

    X509* x509() const override;
    X509* x509_dup() override;
    EVP_PKEY* publicKey() const override;
    unsigned long category() const override;
    std::string handle() const override;
    void setId(const std::vector<uint8_t>& id) override;
    std::vector<uint8_t> getId() const override;
    std::string text() const override;
    DistinguishedName subject() const override;
    DistinguishedName issuer() const override;
    std::string serialNumber(bool hex, const std::string& separator) const override;
    boost::posix_time::ptime validNotBefore() const override;
    boost::posix_time::ptime validNotAfter() const override;
    uint32_t keyUsage() const override;
    std::vector<std::string> extKeyUsage() const override;
    std::vector<std::string> policies() const override;
    std::string subjectSignTool() const override;

private:
    void checkCategory(unsigned long category) const;
    DistinguishedName parseDn(X509_NAME* name) const;

    boost::shared_ptr<X509> m_x509;
    unsigned long m_category;
    std::vector<uint8_t> m_id;
    HandleType m_digest;
};
