// Builds one PKCS#10 certificate request: subject entries, extensions for the
// extension-request attribute and further attributes, then signs it with a
// token key and writes it as PEM.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/x509.h>

#include <kl/openssl_ptr.h>

#include "PrivateKey.h"
#include "Util.h"

class CryptoBase;

// Interface of a certificate request under construction. Deriving from boost::noncopyable makes
// every implementation uncopyable, so a request is passed by pointer or reference.
class Pkcs10RequestBase : private boost::noncopyable {
public:
    // PEM is the only encoding that encode can be asked for.
    enum Encoding {
        ENCODING_PEM = 0,
    };

    virtual ~Pkcs10RequestBase() = default;
    virtual void addSubjectEntry(const std::string& type, const std::string& value) = 0;
    virtual void addKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
    virtual void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
    virtual void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) = 0;
    virtual void setSubjectSignTool(const std::string& name, bool critical) = 0;
    // Adds an extension by its OID, with its critical flag and its value as raw bytes.
    virtual void addCustomExtension(const std::string& oid, bool critical,
                                    const std::vector<uint8_t>& value) = 0;
    // Adds one attribute by its OID, with one value per element of the outer vector.
    virtual void addCustomAttribute(const std::string& oid,
                                    const std::vector<std::vector<uint8_t>>& values) = 0;
    // digest: the OpenSSL object number of the digest to sign with.
    virtual void sign(boost::shared_ptr<PrivateKeyBase> key, int digest) = 0;
    virtual std::string encode(Encoding encoding) = 0;
};

class Pkcs10Request : public Pkcs10RequestBase {
public:
    // Takes the CryptoBase through a const pointer; no field of the class keeps it.
    explicit Pkcs10Request(const CryptoBase* crypto);
    ~Pkcs10Request() override;

    void addSubjectEntry(const std::string& type, const std::string& value) override;
    void addKeyUsage(const std::vector<std::string>& usages, bool critical) override;
    void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) override;
    void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) override;
    void setSubjectSignTool(const std::string& name, bool critical) override;
    void addCustomExtension(const std::string& oid, bool critical,
                            const std::vector<uint8_t>& value) override;
    void addCustomAttribute(const std::string& oid, const std::vector<std::vector<uint8_t>>& values) override;
    void sign(boost::shared_ptr<PrivateKeyBase> key, int digest) override;
    std::string encode(Encoding encoding) override;

    // Subject attributes allowed longer than OpenSSL's own limits: object
    // number -> maximum length in characters.
    static const std::map<int, long> m_specialObjectLengthsMap;

private:
    typedef Openssl::Ptr<X509_ATTRIBUTE> AttributePtr;

    // The request being built, which sign and encode act on.
    Openssl::Ptr<X509_REQ> m_request;
    // The subject name that addSubjectEntry's type and value pairs go into.
    Openssl::Ptr<X509_NAME> m_subject;
    // Extensions gathered by the add and set calls, kept apart from the other attributes.
    Openssl::Stack<X509_EXTENSION> m_extensions;
    // Attributes from addCustomAttribute, each held through AttributePtr.
    std::vector<AttributePtr> m_attributes;
};
