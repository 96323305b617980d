// The core's frame: the registry lock, the device lookup with this object's
// login wish, the login check, and the device, PIN and login operations.
#include "TesmondCore.h"

#include <cstdint>
#include <iomanip>
#include <sstream>

#include <openssl/err.h>

#include "Crypto.h"
#include "Exception.h"

namespace {

using B = Pkcs11DeviceBase;

// A serial number as pages see it: the token's hexadecimal serial read with
// the stream rules (leading white space and "0x" accepted, reading stops at
// the first non-digit, no digit gives 0, too large a value gives the largest),
// written in decimal with at least ten digits.
std::string decimalSerialNumber(const std::string& serial) {
    std::istringstream in(serial);
    std::uint64_t number = 0;
    in >> std::hex >> number;
    std::ostringstream out;
    out << std::setw(10) << std::setfill('0') << number;
    return out.str();
}

// What a device operation's value becomes for the caller; only the serial
// number changes.
template <Pkcs11DeviceBase::DeviceInfo N, typename R>
R presented(R value) {
    return value;
}

template <>
std::string presented<Pkcs11DeviceBase::TOKEN_INFO_SERIAL, std::string>(std::string serial) {
    return decimalSerialNumber(serial);
}

}  // namespace

void requireNoNul(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        BOOST_THROW_EXCEPTION(BadParamsException("Text holds a NUL character"));
}

void requireNoNul(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) requireNoNul(text);
}

TesmondCore::TesmondCore(CryptoBase* registry)
    : m_registry(registry) {}

TesmondCore::Lock TesmondCore::lock() const {
    return Lock(*m_registry);
}

Pkcs11DeviceBase* TesmondCore::deviceById(unsigned long id, Pkcs11DeviceBase::CacheUse cache) {
    const auto wish = m_loginWanted.find(id);
    try {
        return m_registry->device(id, wish != m_loginWanted.end() && wish->second, cache);
    } catch (const InvalidSessionException&) {
        m_loginWanted.erase(id);
        throw;
    } catch (const PinChangedException&) {
        m_loginWanted.erase(id);
        throw;
    }
}

void TesmondCore::checkLoggedState(const Pkcs11DeviceBase* device) const {
    if (!device->isLoggedIn()) BOOST_THROW_EXCEPTION(NotLoggedInException());
}

Pkcs11DeviceBase* TesmondCore::loggedInDevice(unsigned long id) {
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_FOLLOWED);
    checkLoggedState(device);
    return device;
}

Pkcs11DeviceBase* TesmondCore::certificateReader(unsigned long id) {
    return deviceById(id, B::CACHE_FOLLOWED);
}

void TesmondCore::useDevice(Pkcs11DeviceBase* device) {
    if (m_registry->useDevice(device)) return;
    if (ERR_peek_error()) raiseOpensslError();
    BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
}

std::vector<unsigned long> TesmondCore::enumerateDevices() {
    const Lock held = lock();
    return m_registry->enumerateDevices();
}

std::map<std::string, std::vector<unsigned long>> TesmondCore::updateDevices() {
    const Lock held = lock();
    return m_registry->updateDevices();
}

#define KL_DEFINE_DEVICE_INFO(selector, Result, read, cache)                                                 \
    template <>                                                                                              \
    Result TesmondCore::getDeviceInfo<Pkcs11DeviceBase::selector, Result>(unsigned long id) {                \
        const Lock held = lock();                                                                            \
        return presented<Pkcs11DeviceBase::selector, Result>(deviceById(id, B::cache)->read());              \
    }
KL_TESMOND_DEVICE_INFO(KL_DEFINE_DEVICE_INFO)
#undef KL_DEFINE_DEVICE_INFO

std::vector<std::string> TesmondCore::enumerateKeys(unsigned long id, const std::string& marker) {
    const Lock held = lock();
    return loggedInDevice(id)->enumerateKeys(marker);
}

void TesmondCore::changePin(unsigned long id, const std::string& oldPin, const std::string& newPin) {
    const Lock held = lock();
    // The PIN changes take the cache's lock themselves.
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_LEFT_ALONE);
    requireNoNul(oldPin);
    requireNoNul(newPin);
    // The device logs in with the old PIN itself.
    device->changePin(oldPin, newPin);
}

void TesmondCore::changePin(unsigned long id) {
    const Lock held = lock();
    deviceById(id, B::CACHE_LEFT_ALONE)->changePin();
}

void TesmondCore::initPin(unsigned long id, const std::string& adminPin, const std::string& newUserPin) {
    const Lock held = lock();
    // The security officer's operations refuse a token this process has logged in.
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_LEFT_ALONE);
    if (device->isLoggedIn()) BOOST_THROW_EXCEPTION(AlreadyLoggedInException());
    requireNoNul(adminPin);
    requireNoNul(newUserPin);
    device->initPin(adminPin, newUserPin);
}

void TesmondCore::unblockUserPin(unsigned long id, const std::string& adminPin) {
    const Lock held = lock();
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_LEFT_ALONE);
    if (device->isLoggedIn()) BOOST_THROW_EXCEPTION(AlreadyLoggedInException());
    requireNoNul(adminPin);
    device->unblockUserPin(adminPin);
}

void TesmondCore::login(unsigned long id, const std::string& pin) {
    const Lock held = lock();
    Pkcs11DeviceBase* device = deviceById(id, B::CACHE_FOLLOWED);
    if (device->isLoggedIn()) BOOST_THROW_EXCEPTION(AlreadyLoggedInException());
    requireNoNul(pin);
    device->login(pin);
    // Only a login that succeeded becomes the wish.
    m_loginWanted[id] = true;
}

void TesmondCore::logout(unsigned long id) {
    const Lock held = lock();
    checkLoggedState(deviceById(id, B::CACHE_FOLLOWED));
    // No token call: the next lookup without the wish logs the token out.
    m_loginWanted.erase(id);
}

void TesmondCore::savePin(unsigned long id) {
    const Lock held = lock();
    loggedInDevice(id)->savePin();
}

bool TesmondCore::removePin(unsigned long id) {
    const Lock held = lock();
    const bool removed = deviceById(id, B::CACHE_FOLLOWED)->removePin();
    if (removed) m_loginWanted.erase(id);
    return removed;
}
