// Signing, verification and authentication requests: options to the core's typed arguments.
#include "Exception.h"
#include "TesmondImpl.h"
#include "TesmondImplOptions.h"

namespace {

// The flags of sign and verify, read only when present so that the core's defaults hold.
const TesmondOptions::Names signFlags = {"detached", "addUserCertificate", "addSignTime", "useHardwareHash"};
// useHardwareHash sits in both lists; each list goes through presentValues, so a name missing from
// the options is also missing from the map the core receives.
const TesmondOptions::Names verifyFlags = {"base64", "useHardwareHash", "verifyCertificate"};

}  // namespace

// Checks the data format, then gathers the flags, the CMS text and an optional RSA hash, and hands
// them to the core with an empty certificate list.
std::string TesmondImpl::sign(unsigned long deviceId, const std::string& certHandle, const std::string& data,
                              unsigned long dataFormat, const FB::VariantMap& options) {
    // dataFormat is unsigned, so an upper bound is enough: any code above DATA_FORMAT_HASH is
    // refused before a single option is read.
    if (dataFormat > TesmondCore::DATA_FORMAT_HASH) BOOST_THROW_EXCEPTION(BadParamsException());
    const std::map<std::string, bool> flags = TesmondOptions::presentValues<bool>(options, signFlags);
    // An absent CMS option becomes an empty string, not an error.
    const std::string cms = TesmondOptions::presentOrEmpty<std::string>(options, "CMS");
    boost::optional<Pkcs11DeviceBase::HashType> rsaHash;
    // The RSA hash stays unset when the option is absent; a present but unknown code makes
    // hashTypeFromInt throw, so the core is never reached.
    if (const auto code = TesmondOptions::present<int>(options, "rsaHashAlgorithm"))
        rsaHash = hashTypeFromInt(*code);
    // Pages cannot add certificates to the message.
    return core.sign(deviceId, certHandle, {}, data, cms, rsaHash,
                     static_cast<TesmondCore::DataFormat>(dataFormat), flags);
}

// Every option may be absent: data and the certificate, CA and CRL lists become empty, and missing
// flags are left out so the core's defaults apply.
bool TesmondImpl::verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options) {
    using TesmondOptions::presentOrEmpty;
    using TesmondOptions::Texts;
    const std::string data = presentOrEmpty<std::string>(options, "data");
    const std::map<std::string, bool> flags = TesmondOptions::presentValues<bool>(options, verifyFlags);
    // A present value that does not convert to a list of texts raises FB::bad_variant_cast from
    // the framework.
    const Texts certificates = presentOrEmpty<Texts>(options, "certificates");
    const Texts ca = presentOrEmpty<Texts>(options, "CA");
    const Texts crls = presentOrEmpty<Texts>(options, "CRL");
    return core.verify(deviceId, cms, data, certificates, ca, crls, flags);
}

std::string TesmondImpl::authenticate(unsigned long deviceId, const std::string& certHandle,
                                      const std::string& salt) {
    return core.authenticate(deviceId, certHandle, salt);
}
