#include "Certificate.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>

#include "Exception.h"
#include "Hex.h"
#include "MemoryBio.h"
#include "Util.h"

namespace {

// PEM armour lines: a marker keyword, a label in which a dash never follows
// a dash (so single dashes are allowed), and five closing dashes.
const std::string kBeginMarker = "-----BEGIN";
const std::string kEndMarker = "-----END";
const std::string kMarkerClose = "-----";

constexpr unsigned long kMaxCategory = 3;

// The end of an armour line whose keyword ends at labelStart: just past the
// closing dashes, or npos when the label is not closed by them. The label
// ends at its first dash that is followed by another dash or ends the text,
// and the closing dashes must start there. The scan stops at the next "--",
// at the latest at the next marker, so trying every marker of a text stays
// linear in its length.
size_t armourLineEnd(const std::string& text, size_t labelStart) {
    size_t dash = text.find('-', labelStart);
    while (dash != std::string::npos && dash + 1 < text.size() && text[dash + 1] != '-')
        dash = text.find('-', dash + 1);
    if (dash == std::string::npos || text.compare(dash, kMarkerClose.size(), kMarkerClose) != 0)
        return std::string::npos;
    return dash + kMarkerClose.size();
}

// A validity time as OpenSSL stores it (UTCTime or GeneralizedTime), read
// into calendar fields and the time differential in minutes east of UTC.
struct ParsedTime {
    std::tm fields{};
    long offsetMinutes = 0;
};

bool twoDigits(const std::string& text, size_t at, int& value) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

bool asn1TimeToTm(const ASN1_TIME* time, ParsedTime& parsed) {
    if (!time || !time->data) return false;
    const std::string text(reinterpret_cast<const char*>(time->data), static_cast<size_t>(time->length));
    if (text.size() < 10) return false;
    for (size_t k = 0; k < 10; ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;

    size_t at = 0;
    int year = 0;
    int part = 0;
    if (time->type == V_ASN1_UTCTIME) {
        twoDigits(text, at, part);
        year = part < 50 ? 2000 + part : 1900 + part;
        at += 2;
    } else if (time->type == V_ASN1_GENERALIZEDTIME) {
        int high = 0;
        twoDigits(text, 0, high);
        twoDigits(text, 2, part);
        year = high * 100 + part;
        at += 4;
    } else {
        return false;
    }

    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!twoDigits(text, at, month) || month < 1 || month > 12) return false;
    if (!twoDigits(text, at + 2, day) || !twoDigits(text, at + 4, hour) || !twoDigits(text, at + 6, minute))
        return false;
    at += 8;
    if (twoDigits(text, at, second)) at += 2;

    if (text.back() == 'Z') {
        if (at >= text.size() || text[at] != 'Z') return false;
    } else {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
        int offsetHours = 0, offsetMinutes = 0;
        if (!twoDigits(text, at + 1, offsetHours) || !twoDigits(text, at + 3, offsetMinutes)) return false;
        parsed.offsetMinutes = (text[at] == '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes);
    }

    parsed.fields.tm_year = year - 1900;
    parsed.fields.tm_mon = month - 1;
    parsed.fields.tm_mday = day;
    parsed.fields.tm_hour = hour;
    parsed.fields.tm_min = minute;
    parsed.fields.tm_sec = second;
    return true;
}

// Malformed is the error of the field read. OpenSSL's own check comes first:
// it refuses fields out of range (minute 99, second 60, 31 April) that the
// calendar arithmetic below would roll over into another date.
template <typename Malformed>
boost::posix_time::ptime utcTime(const ASN1_TIME* time) {
    ParsedTime parsed;
    if (!time || !ASN1_TIME_check(time) || !asn1TimeToTm(time, parsed)) BOOST_THROW_EXCEPTION(Malformed());
    // The date part raises std::out_of_range for a day the month lacks or a
    // year before 1400.
    return boost::posix_time::ptime_from_tm(parsed.fields) - boost::posix_time::minutes(parsed.offsetMinutes);
}

// The sections X509_print_ex prints before the subject's public key, and
// those after it.
constexpr unsigned long kBeforeKey = X509_FLAG_NO_PUBKEY | X509_FLAG_NO_IDS | X509_FLAG_NO_EXTENSIONS |
                                     X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_AUX;
constexpr unsigned long kAfterKey = X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL |
                                    X509_FLAG_NO_SIGNAME | X509_FLAG_NO_ISSUER | X509_FLAG_NO_VALIDITY |
                                    X509_FLAG_NO_SUBJECT | X509_FLAG_NO_PUBKEY;

// The short name of a known object, else its dotted form.
std::string objectName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) return OBJ_nid2sn(nid);
    char buffer[256];
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return buffer;
}

// Decodes the extension of the given number; null when the certificate has
// it not exactly once, an OpensslException when it is there once but cannot
// be decoded.
template <typename T>
T* decodeExtension(X509* x509, int nid, const char* failure) {
    int critical = -1;
    auto* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &critical, nullptr));
    if (!value && critical >= 0) BOOST_THROW_EXCEPTION(OpensslException() << tag_comment(failure));
    return value;
}

// Makes OpenSSL compute and cache the certificate's extension data. An
// extension that does not decode makes OpenSSL queue "invalid certificate"
// here; that entry is dropped, since the read of that extension reports it.
void cacheExtensions(X509* x509) {
    Openssl::quietly([x509] { return X509_check_ca(x509); });
}

}  // namespace

Certificate::Certificate(std::string text, unsigned long category)
    : m_category(category) {
    checkCategory(category);
    const std::vector<uint8_t> der = decodeText(std::move(text));

    const unsigned char* cursor = der.data();
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!x509) BOOST_THROW_EXCEPTION(OpensslException());
    m_x509.reset(x509, X509_free);
    cacheExtensions(x509);

    unsigned int length = 0;
    if (!X509_digest(x509, EVP_sha1(), m_digest.data(), &length) || length != m_digest.size())
        BOOST_THROW_EXCEPTION(OpensslException());
}

Certificate::Certificate(const PKCS11_CERT* record, unsigned long category)
    : m_category(category) {
    checkCategory(category);
    if (!record) BOOST_THROW_EXCEPTION(BadParamsException());
    X509* x509 = X509_dup(record->x509);
    if (!x509) BOOST_THROW_EXCEPTION(OpensslException());
    m_x509.reset(x509, X509_free);
    cacheExtensions(x509);
    setId(std::vector<uint8_t>(record->id, record->id + (record->id ? record->id_len : 0)));

    // The record carries the SHA-1 of its certificate; one without it (which
    // the token library never makes) gets it computed rather than read short.
    if (record->digest && record->digest_len == m_digest.size()) {
        std::copy(record->digest, record->digest + m_digest.size(), m_digest.begin());
    } else {
        unsigned int length = 0;
        if (!X509_digest(x509, EVP_sha1(), m_digest.data(), &length) || length != m_digest.size())
            BOOST_THROW_EXCEPTION(OpensslException());
    }
}

std::string Certificate::stripArmour(std::string text) {
    // The last begin line that is closed, found from the end of the text.
    for (size_t at = text.rfind(kBeginMarker); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind(kBeginMarker, at - 1)) {
        const size_t end = armourLineEnd(text, at + kBeginMarker.size());
        if (end != std::string::npos) {
            text.erase(0, end);
            break;
        }
    }
    // The first end line that is closed, and everything after it.
    for (size_t at = text.find(kEndMarker); at != std::string::npos; at = text.find(kEndMarker, at + 1)) {
        if (armourLineEnd(text, at + kEndMarker.size()) != std::string::npos) {
            text.erase(at);
            break;
        }
    }
    return text;
}

std::vector<uint8_t> Certificate::decodeText(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }),
               text.end());
    return Base64::decode<std::vector<uint8_t>>(stripArmour(std::move(text)));
}

Certificate::HandleType Certificate::parseHandle(const std::string& handle) {
    const auto bytes = fromHex<std::vector<uint8_t>>(handle);
    HandleType digest;
    if (bytes.size() != digest.size()) BOOST_THROW_EXCEPTION(BadParamsException());
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

void Certificate::checkCategory(unsigned long category) const {
    if (category > kMaxCategory) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
}

X509* Certificate::x509() const {
    return m_x509.get();
}

X509* Certificate::x509_dup() {
    X509* copy = X509_dup(m_x509.get());
    if (!copy) BOOST_THROW_EXCEPTION(OpensslException());
    // A copy caches its own extension data at its first use; inconsistent
    // extensions (two keyUsage extensions, say) queue "invalid certificate"
    // there again, so it is done here.
    cacheExtensions(copy);
    return copy;
}

EVP_PKEY* Certificate::publicKey() const {
    EVP_PKEY* key = X509_get_pubkey(m_x509.get());
    if (!key) BOOST_THROW_EXCEPTION(OpensslException());
    return key;
}

unsigned long Certificate::category() const {
    return m_category;
}

std::string Certificate::handle() const {
    return toHex(m_digest.begin(), m_digest.end());
}

void Certificate::setId(const std::vector<uint8_t>& id) {
    m_id = id;
}

std::vector<uint8_t> Certificate::getId() const {
    return m_id;
}

std::string Certificate::text() const {
    // What printing queues (an extension that does not decode is printed as
    // its bytes) is dropped: the caller's queue is left as it was found.
    Openssl::ErrorMark mark;
    const Openssl::Ptr<BIO> bio = MemoryBio::empty();
    BIO* const out = bio.get();
    X509* const x509 = m_x509.get();
    constexpr unsigned long nameFlags =
        XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT;
    bool printed = false;
    if (X509_get0_pubkey(x509)) {
        printed = X509_print_ex(out, x509, nameFlags, 0) > 0;
    } else {
        // For a key it cannot load OpenSSL would print the thread's whole
        // error queue (thread id, source paths, earlier errors) under its own
        // lines about the key; those lines are written here without it.
        ASN1_OBJECT* algorithm = nullptr;
        X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x509));
        printed = X509_print_ex(out, x509, nameFlags, kBeforeKey) > 0 &&
                  BIO_printf(out, "%8sSubject Public Key Info:\n%12sPublic Key Algorithm: ", "", "") > 0 &&
                  i2a_ASN1_OBJECT(out, algorithm) > 0 &&
                  BIO_printf(out, "\n%12sUnable to load Public Key\n", "") > 0 &&
                  X509_print_ex(out, x509, nameFlags, kAfterKey) > 0;
    }
    if (!printed) {
        mark.keep();
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return MemoryBio::contents(out);
}

DistinguishedName Certificate::parseDn(X509_NAME* name) const {
    DistinguishedName entries;
    const int count = X509_NAME_entry_count(name);
    for (int index = 0; index < count; ++index) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
        if (!entry) continue;
        const char* attribute = OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        if (!attribute || !*attribute) BOOST_THROW_EXCEPTION(OpensslException());
        const Openssl::Ptr<BIO> bio = MemoryBio::empty();
        if (ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), ASN1_STRFLGS_UTF8_CONVERT) < 0)
            BOOST_THROW_EXCEPTION(OpensslException());
        entries.emplace_back(attribute, MemoryBio::contents(bio.get()));
    }
    return entries;
}

DistinguishedName Certificate::subject() const {
    return parseDn(X509_get_subject_name(m_x509.get()));
}

DistinguishedName Certificate::issuer() const {
    return parseDn(X509_get_issuer_name(m_x509.get()));
}

std::string Certificate::serialNumber(bool hex, const std::string& separator) const {
    const Openssl::Ptr<BIGNUM> number(ASN1_INTEGER_to_BN(X509_get_serialNumber(m_x509.get()), nullptr));
    if (!number) BOOST_THROW_EXCEPTION(OpensslException());
    char* printed = hex ? BN_bn2hex(number.get()) : BN_bn2dec(number.get());
    if (!printed) BOOST_THROW_EXCEPTION(OpensslException());
    const std::string digits(printed);
    OPENSSL_free(printed);
    if (!hex || separator.empty()) return digits;

    std::string text;
    for (size_t k = 0; k < digits.size(); ++k) {
        text += digits[k];
        if (k % 2 == 1 && k + 1 < digits.size()) text += separator;
    }
    return text;
}

boost::posix_time::ptime Certificate::validNotBefore() const {
    return utcTime<X509ErrorInCertNotBeforeFieldException>(X509_getm_notBefore(m_x509.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const {
    return utcTime<X509ErrorInCertNotAfterFieldException>(X509_getm_notAfter(m_x509.get()));
}

uint32_t Certificate::keyUsage() const {
    return X509_get_key_usage(m_x509.get());
}

std::vector<std::string> Certificate::extKeyUsage() const {
    std::vector<std::string> names;
    auto* usages =
        decodeExtension<EXTENDED_KEY_USAGE>(m_x509.get(), NID_ext_key_usage, "can't parse extension");
    if (!usages) return names;
    ScopeExit freeUsages([usages] { sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free); });
    for (int k = 0; k < sk_ASN1_OBJECT_num(usages); ++k)
        names.push_back(objectName(sk_ASN1_OBJECT_value(usages, k)));
    return names;
}

std::vector<std::string> Certificate::policies() const {
    std::vector<std::string> names;
    auto* policies =
        decodeExtension<CERTIFICATEPOLICIES>(m_x509.get(), NID_certificate_policies, "can't parse extension");
    if (!policies) return names;
    ScopeExit freePolicies([policies] { sk_POLICYINFO_pop_free(policies, POLICYINFO_free); });
    for (int k = 0; k < sk_POLICYINFO_num(policies); ++k)
        names.push_back(objectName(sk_POLICYINFO_value(policies, k)->policyid));
    return names;
}

std::string Certificate::subjectSignTool() const {
    auto* value = decodeExtension<ASN1_UTF8STRING>(m_x509.get(), OBJ_sn2nid("subjectSignTool"),
                                                   "can't parse extension subjectSignTool");
    if (!value) return std::string();
    ScopeExit freeValue([value] { ASN1_STRING_free(value); });
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
}
