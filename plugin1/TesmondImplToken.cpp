// Digest, raw signature, derivation, public value, formatting and journal requests.
#include "Hex.h"
#include "TesmondImpl.h"
#include "TesmondImplOptions.h"

namespace {

// The flags of digest and rawSign: always passed, false when absent.
const TesmondOptions::Names digestFlags = {"useHardwareHash", "base64"};
// flagsOrFalse fills in every name, unlike the sign flags, so the core always sees both
// computeHash and useHardwareHash, with false for any that are missing.
const TesmondOptions::Names rawSignFlags = {"computeHash", "useHardwareHash"};

// The texts of formatToken, passed only when present.
const TesmondOptions::Names formatTexts = {"adminPin", "newUserPin", "label"};

// The UKM of a derivation whose options give none.
const char* const defaultUkm = "5a:3c:91:e7:2d:b8:46:f1";

// The request being built is the UKM string itself; walk replaces it only when the options carry a
// ukm key.
const TesmondOptions::Table<std::string> deriveOptions = {
    {"ukm", [](std::string& ukm, const std::string&,
               const FB::variant& value) { ukm = value.convert_cast<std::string>(); }},
};

}  // namespace

// hashType goes through unchecked here, and the flags always hold both names.
std::string TesmondImpl::digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                                const FB::VariantMap& options) {
    // The hash code is checked by the core.
    return core.digest(deviceId, hashType, data, TesmondOptions::flagsOrFalse(options, digestFlags));
}

std::string TesmondImpl::rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                                 const FB::VariantMap& options) {
    const std::map<std::string, bool> flags = TesmondOptions::flagsOrFalse(options, rawSignFlags);
    boost::optional<Pkcs11DeviceBase::HashType> hash;
    // An absent hashAlgorithm leaves hash unset; an unknown code throws from hashTypeFromInt
    // before the core is called.
    if (const auto code = TesmondOptions::present<int>(options, "hashAlgorithm"))
        hash = hashTypeFromInt(*code);
    return core.rawSign(deviceId, keyId, data, hash, flags);
}

std::string TesmondImpl::derive(unsigned long deviceId, const std::string& keyId,
                                const std::string& publicKey, const FB::VariantMap& options) {
    // The default must be in place before the walk, which only overwrites it; with no ukm key the
    // default reaches the core.
    std::string ukm = defaultUkm;
    TesmondOptions::walk(options, deriveOptions, ukm);
    return core.derive(deviceId, keyId, publicKey, ukm);
}

std::string TesmondImpl::getPublicKeyValue(unsigned long deviceId, const std::string& keyId,
                                           const FB::VariantMap&) {
    // The options argument is ignored, and the core gets an empty value in its place.
    return core.getPublicKeyValue(deviceId, keyId, {});
}

void TesmondImpl::formatToken(unsigned long deviceId, const FB::VariantMap& options) {
    // Only the texts that are present reach the core; for example, options holding just label give
    // a map with one entry.
    core.formatToken(deviceId, TesmondOptions::presentValues<std::string>(options, formatTexts));
}

FB::variant TesmondImpl::getJournal(unsigned long deviceId, const std::string& keyId, const FB::VariantMap&) {
    const Journal journal = core.journal(deviceId, keyId);
    // An empty journal gives the page null rather than a map of empty hex strings, and the
    // signature is not looked at in that case.
    if (journal.journal.empty()) return FB::FBNull();
    return FB::VariantMap{
        {"journal", toHex(journal.journal.begin(), journal.journal.end())},
        {"signature", toHex(journal.signature.begin(), journal.signature.end())},
    };
}
