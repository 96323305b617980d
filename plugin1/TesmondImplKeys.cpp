// Key pair requests: the options of a new key pair, and the key operations passed through.
#include <algorithm>
#include <cstdint>

#include "Exception.h"
#include "Hex.h"
#include "ScriptCodes.h"
#include "TesmondImpl.h"
#include "TesmondImplOptions.h"

namespace {

// The key algorithms a page may ask for, and the key size of each when none is given.
struct KeyAlgorithm {
    B::PublicKeyAlgorithm code;
    int defaultBits;
    bool gost;  // takes a parameter set
};
const KeyAlgorithm keyAlgorithms[] = {
    {B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, true},
    {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, true},
    {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024, true},
    {B::PUBLIC_KEY_ALGORITHM_RSA, 2048, false},
};

using ScriptCodes::KEY_TYPE_COMMON;
using ScriptCodes::KEY_TYPE_JOURNAL;

// What the options of generateKeyPair make of a new key pair.
struct KeyPairRequest {
    std::vector<uint8_t> id;  // empty: the device draws one
    const KeyAlgorithm* algorithm = &keyAlgorithms[0];
    boost::optional<int> bits;
    std::map<std::string, bool> flags;
};

void readFlag(KeyPairRequest& request, const std::string& name, const FB::variant& value) {
    request.flags[name] = TesmondOptions::toBool(value);
}

const TesmondOptions::Table<KeyPairRequest> keyPairOptions = {
    {"id",
     [](KeyPairRequest& request, const std::string&, const FB::variant& value) {
         request.id = fromHex<std::vector<uint8_t>>(value.convert_cast<std::string>());
     }},
    {"publicKeyAlgorithm",
     [](KeyPairRequest& request, const std::string&, const FB::variant& value) {
         const unsigned long code = value.convert_cast<unsigned long>();
         const auto row = std::find_if(std::begin(keyAlgorithms), std::end(keyAlgorithms),
                                       [code](const KeyAlgorithm& candidate) {
                                           return static_cast<unsigned long>(candidate.code) == code;
                                       });
         if (row == std::end(keyAlgorithms))
             BOOST_THROW_EXCEPTION(BadParamsException("Wrong public key algorithm"));
         request.algorithm = row;
     }},
    {"keyType",
     [](KeyPairRequest& request, const std::string&, const FB::variant& value) {
         const unsigned long type = value.convert_cast<unsigned long>();
         if (type != KEY_TYPE_COMMON && type != KEY_TYPE_JOURNAL)
             BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
         request.flags["journal"] = type == KEY_TYPE_JOURNAL;
     }},
    {"signatureSize", [](KeyPairRequest& request, const std::string&,
                         const FB::variant& value) { request.bits = value.convert_cast<int32_t>(); }},
    {"needPin", readFlag},
    {"needConfirm", readFlag},
};

// The parameter set a GOST key takes when neither the argument nor the option names one.
const char* const defaultParamset = "A";

}  // namespace

std::vector<std::string> TesmondImpl::enumerateKeys(unsigned long deviceId, const std::string& marker) {
    return core.enumerateKeys(deviceId, marker);
}

std::string TesmondImpl::generateKeyPair(unsigned long deviceId, boost::optional<std::string> paramset,
                                         const std::string& marker, const FB::VariantMap& options) {
    KeyPairRequest request;
    TesmondOptions::walk(options, keyPairOptions, request);
    const int bits = request.bits.value_or(request.algorithm->defaultBits);
    // A parameter set given as the argument wins; RSA keys take one only from the argument.
    if (!paramset && request.algorithm->gost)
        paramset = TesmondOptions::present<std::string>(options, "paramset").value_or(defaultParamset);
    return core.generateKeyPair(deviceId, paramset, marker, request.id, request.algorithm->code, bits,
                                request.flags);
}

std::string TesmondImpl::getKeyLabel(unsigned long deviceId, const std::string& keyId) {
    return core.getKeyLabel(deviceId, keyId);
}

void TesmondImpl::setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label) {
    core.setKeyLabel(deviceId, keyId, label);
}

FB::variant TesmondImpl::getKeyInfo(unsigned long deviceId, const std::string& keyId,
                                    unsigned long infoType) {
    if (infoType != PrivateKeyBase::KEY_INFO_ALGORITHM)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong key info type"));
    return static_cast<unsigned long>(core.getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(deviceId, keyId));
}

void TesmondImpl::deleteKeyPair(unsigned long deviceId, const std::string& keyId) {
    core.deleteKeyPair(deviceId, keyId);
}
