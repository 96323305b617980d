// Certificate requests: the core's operations passed through, and certificate fields shaped
// into the certificate object pages read.
#include "Exception.h"
#include "TesmondImpl.h"

namespace {

// The extension entries that are lists of texts for pages; "subjectSignTool" is one text.
const char* const listExtensions[] = {"keyUsage", "extKeyUsage", "certificatePolicies"};
// Only the first text of this entry reaches the certificate object, and only when the entry has at
// least one.
const char* const signToolExtension = "subjectSignTool";

// Enters the text under the name when it is not empty.
void putText(FB::VariantMap& object, const char* name, const std::string& text) {
    // An empty text leaves the key out altogether, so pages test for the key's absence rather than
    // for an empty string.
    if (!text.empty()) object[name] = text;
}

}  // namespace

std::string TesmondImpl::importCertificate(unsigned long deviceId, const std::string& certificate,
                                           unsigned long category) {
    return core.importCertificate(deviceId, certificate, category);
}

std::vector<std::string> TesmondImpl::enumerateCertificates(unsigned long deviceId, unsigned long category) {
    return core.enumerateCertificates(deviceId, category);
}

void TesmondImpl::deleteCertificate(unsigned long deviceId, const std::string& handle) {
    core.deleteCertificate(deviceId, handle);
}

FB::VariantMap TesmondImpl::parseCertificate(unsigned long deviceId, const std::string& handle) {
    // The core's exceptions pass unchanged; only a successful read is shaped, and any empty field
    // becomes a missing key.
    return fillCertFields(core.parseCertificate(deviceId, handle));
}

FB::VariantMap TesmondImpl::parseCertificateFromString(const std::string& certificate) {
    return fillCertFields(core.parseCertificateFromString(certificate));
}

std::string TesmondImpl::getKeyByCertificate(unsigned long deviceId, const std::string& handle) {
    return core.getKeyByCertificate(deviceId, handle);
}

std::string TesmondImpl::getCertificate(unsigned long deviceId, const std::string& handle) {
    return core.getCertificate(deviceId, handle);
}

FB::variant TesmondImpl::getCertificateInfo(unsigned long deviceId, const std::string& handle,
                                            unsigned long infoType) {
    // Only the serial-number selector is answered; any other value raises BadParamsException
    // before the core is called, so no device is touched.
    if (infoType != CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER)
        BOOST_THROW_EXCEPTION(BadParamsException());
    return core.getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER>(deviceId, handle);
}

FB::VariantMap TesmondImpl::fillCertFields(const CertFields& fields) {
    FB::VariantMap object;
    if (!fields.issuer.empty()) object["issuer"] = fields.issuer;
    if (!fields.subject.empty()) object["subject"] = fields.subject;
    putText(object, "serialNumber", fields.serialNumber);
    putText(object, "validNotBefore", fields.validNotBefore);
    putText(object, "validNotAfter", fields.validNotAfter);

    FB::VariantMap extensions;
    // Each list extension that is present is copied whole, even when its list is empty; only the
    // signing tool entry is checked for emptiness.
    for (const char* name : listExtensions) {
        const auto entry = fields.extensions.find(name);
        if (entry != fields.extensions.end()) extensions[name] = entry->second;
    }
    const auto signTool = fields.extensions.find(signToolExtension);
    // The emptiness test comes first because front() on an empty list is undefined.
    if (signTool != fields.extensions.end() && !signTool->second.empty())
        extensions[signToolExtension] = signTool->second.front();
    // For example, a certificate with none of the three list extensions and no signing tool text
    // gives an object without "extensions".
    if (!extensions.empty()) object["extensions"] = extensions;

    putText(object, "text", fields.text);
    return object;
}
