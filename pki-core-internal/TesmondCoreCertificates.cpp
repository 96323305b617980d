// Certificates: storing a certificate given as text, listing, deleting and
// reading back token certificates, their serial numbers and keys, and the
// printable fields of a certificate (CertFields).
#include "TesmondCore.h"

#include <cstdint>
#include <iostream>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/make_shared.hpp>
#include <kl/openssl_ptr.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "Exception.h"
#include "MemoryBio.h"

namespace {

// The names of the key usage bits, in the order in which they are listed.
const struct {
    uint32_t bit;
    const char* name;
} keyUsageNames[] = {
    {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
    {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
    {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
};

// A certificate handle must be given; checked before the lock.
void requireHandle(const std::string& handle) {
    // Refused with BadParamsException before the lock is taken, so an empty handle never reaches
    // the device.
    if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
}

// Each pair of the name becomes a two-key map, "rdn" and "value", in the name's own order. This is
// the same shape createPkcs10 reads subject entries back from.
DnList dnList(const DistinguishedName& name) {
    DnList entries;
    for (const auto& entry : name) entries.push_back({{"rdn", entry.first}, {"value", entry.second}});
    return entries;
}

// A UTC time as 2020-01-01T09:00:00Z.
std::string PosixTimeToUTCString(const boost::posix_time::ptime& time) {
    std::ostringstream out;
    // The locale owns the facet.
    out.imbue(std::locale(std::cout.getloc(), new boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%SZ")));
    // The facet's format writes the Z as a literal character. The time is printed as it is given,
    // with no conversion to UTC.
    out << time;
    return out.str();
}

}  // namespace

// Steps run as lock, logged-in device, parse. A device or login error is therefore reported before
// malformed certificate text.
std::string TesmondCore::importCertificate(unsigned long deviceId, const std::string& certificate,
                                           unsigned long category) {
    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    Certificate parsed(certificate, category);
    // The import reads the token's keys to find the certificate's own.
    return usingKeys(device, [&] { return device->importCertificate(parsed); });
}

// Reading goes through certificateReader rather than loggedInDevice, as in parseCertificate,
// getCertificate and the serial number call below.
std::vector<std::string> TesmondCore::enumerateCertificates(unsigned long deviceId, unsigned long category) {
    const Lock held = lock();
    return certificateReader(deviceId)->enumerateCertificates(category);
}

void TesmondCore::deleteCertificate(unsigned long deviceId, const std::string& handle) {
    const Lock held = lock();
    loggedInDevice(deviceId)->deleteCertificate(handle);
}

CertFields TesmondCore::parseCertificate(unsigned long deviceId, const std::string& handle) {
    requireHandle(handle);
    const Lock held = lock();
    return parseCertificate(certificateReader(deviceId)->certificate(handle));
}

// The text is parsed with category 0 and is tied to no device, yet it is still parsed under the
// lock.
CertFields TesmondCore::parseCertificateFromString(const std::string& certificate) {
    if (certificate.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
    const Lock held = lock();
    return parseCertificate(boost::make_shared<Certificate>(certificate, 0));
}

// The certificate is looked up first, then its key. The key's id is returned, which is the keyId
// the key calls take.
std::string TesmondCore::getKeyByCertificate(unsigned long deviceId, const std::string& handle) {
    requireHandle(handle);
    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    return device->key(device->certificate(handle))->getId();
}

std::string TesmondCore::getCertificate(unsigned long deviceId, const std::string& handle) {
    requireHandle(handle);
    const Lock held = lock();
    const boost::shared_ptr<CertificateBase> certificate = certificateReader(deviceId)->certificate(handle);
    // The PEM text is built in an in-memory BIO. A failed write raises what OpenSSL queued.
    const Openssl::Ptr<BIO> bio = MemoryBio::empty();
    if (!PEM_write_bio_X509(bio.get(), certificate->x509())) raiseOpensslError();
    return MemoryBio::contents(bio.get());
}

template <>
std::string TesmondCore::getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER, std::string>(
    unsigned long deviceId, const std::string& handle) {
    requireHandle(handle);
    const Lock held = lock();
    // The arguments are the same as those used for CertFields.serialNumber, so both give the same
    // text.
    return certificateReader(deviceId)->certificate(handle)->serialNumber(true, ":");
}

// An extension enters fields.extensions only when the certificate yields a value for it.
CertFields TesmondCore::parseCertificate(const boost::shared_ptr<CertificateBase>& certificate) {
    CertFields fields;
    fields.issuer = dnList(certificate->issuer());
    fields.subject = dnList(certificate->subject());
    fields.serialNumber = certificate->serialNumber(true, ":");
    fields.validNotBefore = PosixTimeToUTCString(certificate->validNotBefore());
    fields.validNotAfter = PosixTimeToUTCString(certificate->validNotAfter());

    // Without the extension every bit is reported set, which reads as negative.
    const uint32_t usageBits = certificate->keyUsage();
    // For example, 0xA0 lists digitalSignature and keyEncipherment, and 0x8001 lists encipherOnly
    // and decipherOnly, always in table order.
    if (static_cast<int32_t>(usageBits) > 0) {
        // operator[] creates the entry as soon as the value is positive. A value such as 0x100,
        // which matches no listed bit, leaves an empty list.
        std::vector<std::string>& usages = fields.extensions["keyUsage"];
        for (const auto& usage : keyUsageNames)
            if (usageBits & usage.bit) usages.push_back(usage.name);
    }
    const std::vector<std::string> purposes = certificate->extKeyUsage();
    if (!purposes.empty()) fields.extensions["extKeyUsage"] = purposes;
    const std::vector<std::string> policies = certificate->policies();
    if (!policies.empty()) fields.extensions["certificatePolicies"] = policies;
    const std::string tool = certificate->subjectSignTool();
    // The sign tool is reported as a one-element list so that every extension has the same list
    // shape.
    if (!tool.empty()) fields.extensions["subjectSignTool"] = {tool};

    fields.text = certificate->text();
    return fields;
}
