// The translation's frame: the option-reading idioms shared by every operation, and the device,
// device-information, PIN and login requests.
#include "TesmondImpl.h"

#include <algorithm>

#include "Exception.h"
#include "ScriptCodes.h"
#include "TesmondImplOptions.h"

namespace {

// The enumeration modes and device data formats pages pass and read.
using namespace ScriptCodes;

// The data formats pages know; a device's formats mask has the bit 1 << format for each it handles.
const DeviceDataFormat listedDataFormats[] = {DEVICE_DATA_FORMAT_PLAIN, DEVICE_DATA_FORMAT_RAW,
                                              DEVICE_DATA_FORMAT_DRAVEL2, DEVICE_DATA_FORMAT_XML,
                                              DEVICE_DATA_FORMAT_TARNOWICK};

// The key algorithms listed by the algorithms selector, in this order.
const B::PublicKeyAlgorithm listedKeyAlgorithms[] = {
    B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, B::PUBLIC_KEY_ALGORITHM_RSA};

// A boolean field of a device record and its property name.
template <class Record>
struct BoolField {
    const char* name;
    bool Record::*field;
};

const BoolField<B::Features> featureFields[] = {
    {"journal", &B::Features::journal},
    {"pin2", &B::Features::pin2},
    {"visualization", &B::Features::visualization},
    {"sm", &B::Features::sm},
    {"flashDrive", &B::Features::flashDrive},
    {"rtc", &B::Features::rtc},
    {"confirmation", &B::Features::confirmation},
    {"externalAuth", &B::Features::externalAuth},
};

const BoolField<B::Pins> pinFields[] = {
    {"isPinCached", &B::Pins::isPinCached},
    {"isPinDefault", &B::Pins::isPinDefault},
    {"isAdminPinDefault", &B::Pins::isAdminPinDefault},
    {"canUserChangeUserPin", &B::Pins::canUserChangeUserPin},
    {"canAdminChangeUserPin", &B::Pins::canAdminChangeUserPin},
};

template <class Record, std::size_t N>
FB::VariantMap boolProperties(const Record& record, const BoolField<Record> (&fields)[N]) {
    FB::VariantMap object;
    for (const auto& field : fields) object[field.name] = record.*field.field;
    return object;
}

FB::variant dataFormats(const unsigned long& mask) {
    std::vector<int> formats;
    for (const DeviceDataFormat format : listedDataFormats)
        if (mask & (1ul << format)) formats.push_back(format);
    return formats;
}

FB::variant keyAlgorithms(const B::Mechanisms& mechanisms) {
    std::vector<unsigned long> codes;
    for (const B::PublicKeyAlgorithm code : listedKeyAlgorithms)
        if (mechanisms.keyAlgorithms & code) codes.push_back(code);
    return codes;
}

// {"software", "hardware"} for hashes and ciphers: every supported code is in "software", and
// those the hardware does are in "hardware" too.
template <class Code>
FB::VariantMap bothLists(const std::vector<Code>& codes, unsigned long supported, unsigned long hardware) {
    std::vector<unsigned long> software, inHardware;
    for (const Code code : codes) {
        if (!(supported & code)) continue;
        software.push_back(code);
        if (hardware & code) inHardware.push_back(code);
    }
    return {{"software", software}, {"hardware", inHardware}};
}

// {"software", "hardware"} for key algorithms: each supported code in exactly one of them.
FB::VariantMap signLists(const B::Mechanisms& mechanisms) {
    std::vector<unsigned long> software, hardware;
    for (const B::PublicKeyAlgorithm code : B::publicKeyArray) {
        if (!(mechanisms.keyAlgorithms & code)) continue;
        (mechanisms.keyAlgorithmsInHardware & code ? hardware : software).push_back(code);
    }
    return {{"software", software}, {"hardware", hardware}};
}

FB::variant supportedMechanisms(const B::Mechanisms& m) {
    return FB::VariantMap{
        {"hash", bothLists(B::hashArray, m.hashes, m.hashesInHardware)},
        {"sign", signLists(m)},
        {"cipher", bothLists(B::cipherArray, m.ciphers, m.ciphersInHardware)},
    };
}

FB::variant features(const B::Features& features) {
    FB::VariantMap object = boolProperties(features, featureFields);
    object["bio"] = features.bio;
    return object;
}

FB::variant pinInformation(const B::Pins& pins) {
    FB::VariantMap object = boolProperties(pins, pinFields);
    object["retriesLeft"] = pins.retriesLeft;
    return object;
}

FB::variant pinCached(const B::Pins& pins) {
    return pins.isPinCached;
}

// A core read whose result is the script value as it is.
template <B::DeviceInfo N>
FB::variant asIs(TesmondCore& core, unsigned long deviceId) {
    return core.getDeviceInfo<N>(deviceId);
}

// A core read whose result is shaped into the script value.
template <B::DeviceInfo N, FB::variant (*shape)(const typename DeviceInfoResult<N>::type&)>
FB::variant shaped(TesmondCore& core, unsigned long deviceId) {
    return shape(core.getDeviceInfo<N>(deviceId));
}

// Each device-information selector with the one core read it makes and the value it gives.
const struct {
    B::DeviceInfo selector;
    FB::variant (*read)(TesmondCore& core, unsigned long deviceId);
} deviceInfoReads[] = {
    {B::TOKEN_INFO_DEVICE_TYPE, asIs<B::TOKEN_INFO_DEVICE_TYPE>},  // a number
    {B::TOKEN_INFO_IS_LOGGED_IN, asIs<B::TOKEN_INFO_IS_LOGGED_IN>},
    {B::TOKEN_INFO_IS_PIN_CACHED, shaped<B::TOKEN_INFO_PINS_INFO, pinCached>},
    {B::TOKEN_INFO_LABEL, asIs<B::TOKEN_INFO_LABEL>},
    {B::TOKEN_INFO_MODEL, asIs<B::TOKEN_INFO_MODEL>},
    {B::TOKEN_INFO_SERIAL, asIs<B::TOKEN_INFO_SERIAL>},
    {B::TOKEN_INFO_READER, asIs<B::TOKEN_INFO_READER>},
    {B::TOKEN_INFO_FORMATS, shaped<B::TOKEN_INFO_FORMATS, dataFormats>},
    {B::TOKEN_INFO_FEATURES, shaped<B::TOKEN_INFO_FEATURES, features>},
    {B::TOKEN_INFO_SPEED, asIs<B::TOKEN_INFO_SPEED>},
    {B::TOKEN_INFO_ALGORITHMS, shaped<B::TOKEN_INFO_SUPPORTED_MECHANISMS, keyAlgorithms>},
    {B::TOKEN_INFO_SUPPORTED_MECHANISMS, shaped<B::TOKEN_INFO_SUPPORTED_MECHANISMS, supportedMechanisms>},
    {B::TOKEN_INFO_PIN_RETRIES_LEFT, asIs<B::TOKEN_INFO_PIN_RETRIES_LEFT>},
    {B::TOKEN_INFO_PINS_INFO, shaped<B::TOKEN_INFO_PINS_INFO, pinInformation>},
};

// The one option of changePin.
const TesmondOptions::Table<bool> changePinOptions = {
    {"useAdminPin", [](bool& useAdminPin, const std::string&,
                       const FB::variant& value) { useAdminPin = TesmondOptions::toBool(value); }},
};

}  // namespace

TesmondImpl::TesmondImpl(CryptoBase* registry)
    : core(registry) {}

FB::variant TesmondImpl::enumerateDevices(const boost::optional<FB::variant>& options) {
    unsigned long mode = ENUMERATE_DEVICES_LIST;
    if (options) {
        if (const auto given =
                TesmondOptions::present<unsigned long>(options->convert_cast<FB::VariantMap>(), "mode"))
            mode = *given;
    }
    switch (mode) {
        case ENUMERATE_DEVICES_UNDEFINED:
        case ENUMERATE_DEVICES_LIST:
            return core.enumerateDevices();
        case ENUMERATE_DEVICES_EVENTS:
            return core.updateDevices();
        default:
            BOOST_THROW_EXCEPTION(BadParamsException("Wrong enumeration mode"));
    }
}

FB::variant TesmondImpl::getDeviceInfo(unsigned long deviceId, unsigned long infoType) {
    // Every value outside the table is refused, before any device is looked up.
    const auto row = std::find_if(std::begin(deviceInfoReads), std::end(deviceInfoReads),
                                  [infoType](const auto& candidate) {
                                      return static_cast<unsigned long>(candidate.selector) == infoType;
                                  });
    if (row == std::end(deviceInfoReads)) BOOST_THROW_EXCEPTION(BadParamsException("Wrong device info type"));
    return row->read(core, deviceId);
}

std::string TesmondImpl::getDeviceLabel(unsigned long deviceId) {
    return core.getDeviceInfo<B::TOKEN_INFO_LABEL>(deviceId);
}

std::string TesmondImpl::getDeviceModel(unsigned long deviceId) {
    return core.getDeviceInfo<B::TOKEN_INFO_MODEL>(deviceId);
}

Pkcs11DeviceBase::DeviceType TesmondImpl::getDeviceType(unsigned long deviceId) {
    return core.getDeviceInfo<B::TOKEN_INFO_DEVICE_TYPE>(deviceId);
}

void TesmondImpl::changePin(unsigned long deviceId, const boost::optional<std::string>& oldPin,
                            const boost::optional<std::string>& newPin, const FB::VariantMap& options) {
    bool useAdminPin = false;
    TesmondOptions::walk(options, changePinOptions, useAdminPin);
    if (oldPin && newPin) {
        // As administrator the first PIN is the administrator's and the second the new user PIN.
        if (useAdminPin)
            core.initPin(deviceId, *oldPin, *newPin);
        else
            core.changePin(deviceId, *oldPin, *newPin);
    } else if (!oldPin && !newPin && !useAdminPin) {
        core.changePin(deviceId);  // entered on the device's own keypad
    } else {
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong combination of PINs"));
    }
}

void TesmondImpl::unblockUserPin(unsigned long deviceId, const std::string& adminPin) {
    core.unblockUserPin(deviceId, adminPin);
}

void TesmondImpl::login(unsigned long deviceId, const std::string& pin) {
    core.login(deviceId, pin);
}

void TesmondImpl::logout(unsigned long deviceId) {
    core.logout(deviceId);
}

void TesmondImpl::savePin(unsigned long deviceId) {
    core.savePin(deviceId);
}

bool TesmondImpl::removePin(unsigned long deviceId) {
    return core.removePin(deviceId);
}
