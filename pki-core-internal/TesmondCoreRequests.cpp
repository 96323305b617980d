// Certificate requests: a PKCS#10 request for a token key pair, described by
// subject entries, extensions and attributes, signed on the token.
#include "TesmondCore.h"

#include <boost/shared_ptr.hpp>

#include "Crypto.h"
#include "Exception.h"
#include "Pkcs10Request.h"

namespace {

// The standard extensions a request description may name, in the order in
// which they enter the request.
const struct {
    const char* name;
    void (Pkcs10RequestBase::*add)(const std::vector<std::string>&, bool);
} standardExtensions[] = {
    {"keyUsage", &Pkcs10RequestBase::addKeyUsage},
    {"extKeyUsage", &Pkcs10RequestBase::addExtKeyUsage},
    {"certificatePolicies", &Pkcs10RequestBase::addCertificatePolicies},
};

}  // namespace

std::string TesmondCore::createPkcs10(unsigned long deviceId, const std::string& keyId, const DnList& subject,
                                      const ExtensionsMap& extensions,
                                      const boost::optional<SubjectSignTool>& subjectSignTool,
                                      Pkcs11DeviceBase::HashType hash,
                                      const CustomExtensionsMap& customExtensions,
                                      const CustomAttributesMap& customAttributes) {
    // The order of the steps decides which error a caller sees first: device,
    // login, key, then the description.
    const Lock held = lock();
    Pkcs11DeviceBase* device = loggedInDevice(deviceId);
    useDevice(device);
    // GOST digests of the signature are computed on the token.
    m_registry->useHardwareHash(true);
    return usingKeys(device, [&] {
        const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        if (subject.empty()) BOOST_THROW_EXCEPTION(BadParamsException("empty subject array"));

        const boost::shared_ptr<Pkcs10RequestBase> request(m_registry->pkcs10());
        for (const auto& entry : subject) {
            // An entry without both keys is skipped, not refused.
            const auto rdn = entry.find("rdn");
            const auto value = entry.find("value");
            if (rdn == entry.end() || value == entry.end()) continue;
            requireNoNul(rdn->second);
            requireNoNul(value->second);
            request->addSubjectEntry(rdn->second, value->second);
        }
        for (const auto& standard : standardExtensions) {
            const auto extension = extensions.find(standard.name);
            if (extension == extensions.end() || extension->second.second.empty()) continue;
            requireNoNul(extension->second.second);
            ((*request).*standard.add)(extension->second.second, extension->second.first);
        }
        if (subjectSignTool) {
            requireNoNul(subjectSignTool->second);
            request->setSubjectSignTool(subjectSignTool->second, subjectSignTool->first);
        }
        for (const auto& extension : customExtensions) {
            requireNoNul(extension.first);
            request->addCustomExtension(extension.first, extension.second.first, extension.second.second);
        }
        for (const auto& attribute : customAttributes) {
            requireNoNul(attribute.first);
            request->addCustomAttribute(attribute.first, attribute.second);
        }

        request->sign(key, opensslHashAlgorithm(EVP_PKEY_id(key->getEvpPkey()), hash));
        return request->encode(Pkcs10RequestBase::ENCODING_PEM);
    });
}
