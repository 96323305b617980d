// Encryption, decryption and certificate-request requests: recipients, options and the
// description of a request turned into the core's typed arguments.
#include "Exception.h"
#include "TesmondImpl.h"
#include "TesmondImplOptions.h"
#include "Util.h"

namespace {

using TesmondOptions::Texts;

// The flag of cmsEncrypt, read only when present.
const TesmondOptions::Names encryptFlags = {"base64"};

// The standard extensions a request description may list, in the order they are read.
const TesmondOptions::Names requestExtensions = {"keyUsage", "extKeyUsage", "certificatePolicies"};

// The signing tool that the boolean form of the request options switches on, and the hash it uses.
const char* const defaultSignTool = "СКЗИ \"КАЛВЕРН ЛУМ\"";
const Pkcs11DeviceBase::HashType defaultRequestHash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;

// The keys of an element of "customExtensions".
const char* const customOid = "oid";
const char* const customValue = "value";
const char* const customCriticality = "criticality";

// One element of "customExtensions": an object with all three keys.
void addCustomExtension(CustomExtensionsMap& extensions, const FB::variant& element) {
    const FB::VariantMap entry = element.convert_cast<FB::VariantMap>();
    for (const char* key : {customOid, customValue, customCriticality})
        if (entry.find(key) == entry.end())
            BOOST_THROW_EXCEPTION(BadParamsException("Bad custom extension arguments"));
    const std::string oid = entry.at(customOid).convert_cast<std::string>();
    const std::string value = entry.at(customValue).convert_cast<std::string>();
    const bool critical = TesmondOptions::toBool(entry.at(customCriticality));
    // The first element naming an identifier counts.
    extensions.emplace(oid, std::make_pair(critical, Base64::decode<std::vector<uint8_t>>(value)));
}

// The request's signature hash, signing tool and custom extensions, from its options.
struct RequestOptions {
    Pkcs11DeviceBase::HashType hash = defaultRequestHash;
    boost::optional<SubjectSignTool> signTool;
    CustomExtensionsMap customExtensions;
};

RequestOptions requestOptions(const FB::variant& options) {
    RequestOptions request;
    // The short form: the fixed hash, and the signing tool on or off.
    if (options.is_of_type<bool>()) {
        if (options.cast<bool>()) request.signTool = SubjectSignTool(false, defaultSignTool);
        return request;
    }
    const FB::VariantMap object = options.convert_cast<FB::VariantMap>();
    if (const auto tool = TesmondOptions::present<std::string>(object, "subjectSignTool"))
        request.signTool = SubjectSignTool(false, *tool);
    const auto hash = TesmondOptions::present<int>(object, "hashAlgorithm");
    if (!hash) BOOST_THROW_EXCEPTION(BadParamsException("No hashAlgorithm in options"));
    request.hash = hashTypeFromInt(*hash);
    if (const auto custom = TesmondOptions::present<FB::VariantList>(object, "customExtensions"))
        for (const FB::variant& element : *custom) addCustomExtension(request.customExtensions, element);
    return request;
}

// The subject's name entries: elements with both "rdn" and "value", in order; others are skipped.
DnList subjectNames(const FB::VariantList& subject) {
    DnList names;
    for (const FB::variant& element : subject) {
        const FB::VariantMap entry = element.convert_cast<FB::VariantMap>();
        const auto rdn = entry.find("rdn");
        const auto value = entry.find("value");
        if (rdn == entry.end() || value == entry.end()) continue;
        names.push_back({{"rdn", rdn->second.convert_cast<std::string>()},
                         {"value", value->second.convert_cast<std::string>()}});
    }
    return names;
}

}  // namespace

std::string TesmondImpl::cmsEncrypt(unsigned long deviceId, const std::string& second,
                                    const FB::variant& recipients, const std::string& data,
                                    const FB::VariantMap& options) {
    const std::map<std::string, bool> flags = TesmondOptions::presentValues<bool>(options, encryptFlags);
    boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
    if (const auto code = TesmondOptions::present<int>(options, "cipherAlgorithm"))
        cipher = cipherAlgFromInt(*code);
    // One certificate text, or an array of them.
    const Texts certificates = recipients.is_of_type<std::string>() ? Texts{recipients.cast<std::string>()}
                                                                    : recipients.convert_cast<Texts>();
    return core.cmsEncrypt(deviceId, second, certificates, data, cipher, flags);
}

std::string TesmondImpl::cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms,
                                    const FB::VariantMap&) {
    return core.cmsDecrypt(deviceId, keyId, cms);
}

std::string TesmondImpl::createPkcs10(unsigned long deviceId, const std::string& keyId,
                                      const FB::VariantList& subject, const FB::VariantMap& extensions,
                                      const FB::variant& options) {
    // Pages cannot make these extensions critical; an empty list adds none.
    ExtensionsMap standard;
    for (const auto& entry : TesmondOptions::presentValues<Texts>(extensions, requestExtensions))
        if (!entry.second.empty()) standard[entry.first] = std::make_pair(false, entry.second);
    const RequestOptions request = requestOptions(options);
    // Pages cannot give custom attributes.
    return core.createPkcs10(deviceId, keyId, subjectNames(subject), standard, request.signTool, request.hash,
                             request.customExtensions, CustomAttributesMap());
}
