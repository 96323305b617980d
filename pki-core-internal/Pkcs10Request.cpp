/*
 * Builds a PKCS#10 certificate signing request with OpenSSL. The add calls gather subject entries
 * in m_subject, extensions in m_extensions and attributes in m_attributes. sign then puts them,
 * with the key's public half, into m_request and signs it, and encode writes that request as PEM.
 * Bad input raises BadParamsException (or Asn1ErrorException for a numeric value with other
 * characters), and each failed OpenSSL call raises OpensslException.
 */
#include "Pkcs10Request.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <kl/openssl_error_mark.h>

#include "Exception.h"
#include "MemoryBio.h"

// Length limits by object number that addSubjectEntry uses in place of the maximum in OpenSSL's
// string table; for example, an organization name of up to 1024 characters is accepted.
const std::map<int, long> Pkcs10Request::m_specialObjectLengthsMap = {
    {NID_commonName, 255},
    {NID_organizationName, 1024},
    {NID_pkcs9_emailAddress, 255},
};

namespace {

// Builds OpenSSL's configuration text for a list extension: {"digitalSignature",
// "keyEncipherment"} with critical set gives "critical,digitalSignature,keyEncipherment".
std::string join(const std::vector<std::string>& texts, bool critical) {
    std::string joined = critical ? "critical," : "";
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k > 0) joined += ',';
        joined += texts[k];
    }
    return joined;
}

// An extension built by OpenSSL from its configuration text.
X509_EXTENSION* extensionFromText(int nid, const std::string& text) {
    // X509V3_EXT_conf_nid takes a writable C string, so the text is copied with a terminating
    // null. The caller owns the returned extension; each caller pushes it onto m_extensions, which
    // frees it with X509_EXTENSION_free.
    std::vector<char> value(text.begin(), text.end());
    value.push_back('\0');
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.data());
    if (!extension) BOOST_THROW_EXCEPTION(OpensslException());
    return extension;
}

void requireEntries(const std::vector<std::string>& entries) {
    // An empty list would build an extension with no values, so it is refused before any text is
    // built.
    if (entries.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
}

using ObjectPtr = Openssl::Ptr<ASN1_OBJECT>;

// The object number of a name or dotted identifier, NID_undef for one OpenSSL
// does not know; what the lookup queues for an unknown name is dropped, as the
// callers go on without it.
int objectNumber(const std::string& text) {
    return Openssl::quietly([&text] { return OBJ_txt2nid(text.c_str()); });
}

}  // namespace

Pkcs10Request::Pkcs10Request(const CryptoBase* /*crypto*/)
    : m_request(X509_REQ_new())
    , m_subject(X509_NAME_new())
    , m_extensions(X509_EXTENSION_free) {
    // m_extensions frees each pushed extension with X509_EXTENSION_free.
    if (!m_request || !m_subject) BOOST_THROW_EXCEPTION(OpensslException());
}

Pkcs10Request::~Pkcs10Request() = default;

void Pkcs10Request::addSubjectEntry(const std::string& type, const std::string& value) {
    if (type.empty() || value.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
    // Accepts a short name, a long name or a dotted identifier.
    const int nid = objectNumber(type);
    // An attribute type OpenSSL cannot resolve would become an entry of the
    // undefined object, which no certificate authority can read.
    if (nid == NID_undef) BOOST_THROW_EXCEPTION(BadParamsException("Unknown subject attribute type"));

    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const int length = static_cast<int>(value.size());
    const ASN1_STRING_TABLE* row = ASN1_STRING_TABLE_get(nid);
    const auto special = m_specialObjectLengthsMap.find(nid);
    const bool isSpecial = special != m_specialObjectLengthsMap.end();
    // Numeric only when the table allows nothing but NumericString.
    const bool numeric = row && row->mask == B_ASN1_NUMERICSTRING;

    // Common name, organization, e-mail and numeric types are converted here; any other type goes
    // to the last call, where OpenSSL converts it from UTF-8 itself.
    if (row && (isSpecial || numeric)) {
        // Convert here with our own limits; OpenSSL would apply its own.
        unsigned long mask = row->mask;
        // The process-wide default mask narrows the allowed string types unless the table row says
        // not to.
        if (!(row->flags & STABLE_NO_MASK)) mask &= ASN1_STRING_get_default_mask();
        const long maximum = isSpecial ? special->second : row->maxsize;
        // Only digits are allowed, so "12a" raises Asn1ErrorException before any conversion.
        if (numeric && !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            BOOST_THROW_EXCEPTION(Asn1ErrorException());
        ASN1_STRING* converted = nullptr;
        // Answers the string type it chose from the mask, or a negative value when the text cannot
        // be held, such as one longer than maximum.
        const int chosen =
            ASN1_mbstring_ncopy(&converted, bytes, length, MBSTRING_UTF8, mask, row->minsize, maximum);
        if (chosen < 0) BOOST_THROW_EXCEPTION(OpensslException());
        // Frees the converted string on every way out, thrown errors included.
        ScopeExit freeConverted([converted] { ASN1_STRING_free(converted); });
        // The converted bytes go in with their chosen type, so OpenSSL stores them without
        // converting them again; a numeric type is named as NumericString.
        if (!X509_NAME_add_entry_by_NID(m_subject.get(), nid, numeric ? V_ASN1_NUMERICSTRING : chosen,
                                        ASN1_STRING_get0_data(converted), ASN1_STRING_length(converted), -1,
                                        0))
            BOOST_THROW_EXCEPTION(OpensslException());
        return;
    }
    if (!X509_NAME_add_entry_by_NID(m_subject.get(), nid, MBSTRING_UTF8, bytes, length, -1, 0))
        BOOST_THROW_EXCEPTION(OpensslException());
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& usages, bool critical) {
    requireEntries(usages);
    m_extensions.push(extensionFromText(NID_key_usage, join(usages, critical)));
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& usages, bool critical) {
    requireEntries(usages);
    // One text per purpose: the first spelling of a known purpose wins.
    std::map<int, std::string> known;
    std::set<std::string> purposes;
    for (const std::string& usage : usages) {
        const int nid = objectNumber(usage);
        if (nid != NID_undef)
            known.emplace(nid, usage);
        else
            purposes.insert(usage);
    }
    // Known and unknown texts share one sorted set, so the extension lists its purposes in text
    // order, each once.
    for (const auto& entry : known) purposes.insert(entry.second);
    m_extensions.push(extensionFromText(
        NID_ext_key_usage, join(std::vector<std::string>(purposes.begin(), purposes.end()), critical)));
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies, bool critical) {
    requireEntries(policies);
    // The stack owns each POLICYINFO as soon as it is pushed, so a failure later in the loop frees
    // all of them.
    Openssl::Stack<POLICYINFO> infos(POLICYINFO_free);
    for (const std::string& policy : policies) {
        POLICYINFO* info = POLICYINFO_new();
        if (!info) BOOST_THROW_EXCEPTION(OpensslException());
        infos.push(info);
        ASN1_OBJECT* object = OBJ_txt2obj(policy.c_str(), 0);
        if (!object) {
            // A reason is queued so that the OpensslException carries one.
            ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // Replaces the object that POLICYINFO_new set up and frees it.
        ASN1_OBJECT_free(info->policyid);
        info->policyid = object;
    }
    // Encodes the policy list into the extension, while the stack keeps the POLICYINFO items and
    // frees them when it goes.
    X509_EXTENSION* extension = X509V3_EXT_i2d(NID_certificate_policies, critical ? 1 : 0, infos.get());
    if (!extension) BOOST_THROW_EXCEPTION(OpensslException());
    m_extensions.push(extension);
}

void Pkcs10Request::setSubjectSignTool(const std::string& name, bool critical) {
    const ObjectPtr object(OBJ_txt2obj("subjectSignTool", 0));
    if (!object) BOOST_THROW_EXCEPTION(OpensslException());
    // The extension is built from its configuration text, which carries the tool name and, when
    // asked, a "critical," prefix.
    m_extensions.push(extensionFromText(OBJ_obj2nid(object.get()), (critical ? "critical," : "") + name));
}

void Pkcs10Request::addCustomExtension(const std::string& oid, bool critical,
                                       const std::vector<uint8_t>& value) {
    // The flag 1 accepts only the dotted numeric form, not names.
    const ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object) BOOST_THROW_EXCEPTION(OpensslException());
    const Openssl::Ptr<ASN1_OCTET_STRING> octets(ASN1_OCTET_STRING_new());
    if (!octets || !ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())))
        BOOST_THROW_EXCEPTION(OpensslException());
    X509_EXTENSION* extension =
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get());
    if (!extension) BOOST_THROW_EXCEPTION(OpensslException());
    m_extensions.push(extension);
}

void Pkcs10Request::addCustomAttribute(const std::string& oid,
                                       const std::vector<std::vector<uint8_t>>& values) {
    int nid = objectNumber(oid);
    if (nid == NID_undef) {
        // Registered process-wide so that OpenSSL can name the attribute.
        nid = OBJ_create(oid.c_str(), oid.c_str(), oid.c_str());
        if (nid == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
    }
    AttributePtr attribute(X509_ATTRIBUTE_create_by_NID(nullptr, nid, 0, nullptr, 0));
    if (!attribute) BOOST_THROW_EXCEPTION(OpensslException());
    for (const std::vector<uint8_t>& value : values) {
        const unsigned char* cursor = value.data();
        // Each value must be the DER encoding of an object identifier.
        const ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(value.size())));
        if (!object) BOOST_THROW_EXCEPTION(OpensslException());
        // Each value is one whole object identifier, nothing after it.
        if (cursor != value.data() + value.size()) {
            ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        if (!X509_ATTRIBUTE_set1_data(attribute.get(), V_ASN1_OBJECT, object.get(), -1))
            BOOST_THROW_EXCEPTION(OpensslException());
    }
    m_attributes.push_back(std::move(attribute));
}

void Pkcs10Request::sign(boost::shared_ptr<PrivateKeyBase> key, int digest) {
    // Version number 0 is the only version PKCS#10 defines.
    if (!X509_REQ_set_version(m_request.get(), 0)) BOOST_THROW_EXCEPTION(OpensslException());
    // A request without a subject entry or without a key is refused before anything is signed.
    if (X509_NAME_entry_count(m_subject.get()) == 0) BOOST_THROW_EXCEPTION(BadParamsException());
    if (!key) BOOST_THROW_EXCEPTION(BadParamsException());
    if (!X509_REQ_set_subject_name(m_request.get(), m_subject.get()))
        BOOST_THROW_EXCEPTION(OpensslException());
    EVP_PKEY* evpKey = key->getEvpPkey();
    if (!X509_REQ_set_pubkey(m_request.get(), evpKey)) BOOST_THROW_EXCEPTION(OpensslException());
    // Extensions are added only when there are some, so a request without them carries no empty
    // extension-request attribute.
    if (OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(m_extensions.get())) > 0 &&
        !X509_REQ_add_extensions(m_request.get(), m_extensions.get()))
        BOOST_THROW_EXCEPTION(OpensslException());
    for (const AttributePtr& attribute : m_attributes)
        if (!X509_REQ_add1_attr(m_request.get(), attribute.get())) BOOST_THROW_EXCEPTION(OpensslException());

    const EVP_MD* md = Openssl::digestByNumber(digest);
    // X509_REQ_sign answers the signature size, so zero or less means failure.
    if (X509_REQ_sign(m_request.get(), evpKey, md) <= 0) BOOST_THROW_EXCEPTION(OpensslException());
}

std::string Pkcs10Request::encode(Encoding encoding) {
    // PEM is the only encoding; any other raises BadParamsException.
    if (encoding != ENCODING_PEM) BOOST_THROW_EXCEPTION(BadParamsException());
    const Openssl::Ptr<BIO> bio = MemoryBio::empty();
    if (!PEM_write_bio_X509_REQ(bio.get(), m_request.get())) BOOST_THROW_EXCEPTION(OpensslException());
    return MemoryBio::contents(bio.get());
}
