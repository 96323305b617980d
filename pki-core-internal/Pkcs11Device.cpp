// Device object: identity, login state, PINs and device information.
#include "Pkcs11Device.h"

#include <locale>
#include <new>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <openssl/err.h>

#include <kl/openssl_error_mark.h>

#include "Crypto.h"
#include "Exception.h"

const std::vector<Pkcs11DeviceBase::HashType> Pkcs11DeviceBase::hashArray = {
    HASH_TYPE_GOST3411_94, HASH_TYPE_GOST3411_12_256, HASH_TYPE_GOST3411_12_512, HASH_TYPE_MD5,
    HASH_TYPE_SHA1,        HASH_TYPE_SHA256,          HASH_TYPE_SHA512};

const std::vector<Pkcs11DeviceBase::CipherAlgorithm> Pkcs11DeviceBase::cipherArray = {
    CIPHER_ALGORITHM_DES,    CIPHER_ALGORITHM_3DES,   CIPHER_ALGORITHM_AES128,
    CIPHER_ALGORITHM_AES192, CIPHER_ALGORITHM_AES256, CIPHER_ALGORITHM_GOST28147};

const std::vector<Pkcs11DeviceBase::PublicKeyAlgorithm> Pkcs11DeviceBase::publicKeyArray = {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001,     PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, PUBLIC_KEY_ALGORITHM_RSA_512,
    PUBLIC_KEY_ALGORITHM_RSA_768,           PUBLIC_KEY_ALGORITHM_RSA_1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280,          PUBLIC_KEY_ALGORITHM_RSA_1536,
    PUBLIC_KEY_ALGORITHM_RSA_1792,          PUBLIC_KEY_ALGORITHM_RSA_2048};

namespace {

// Device type by the token's model text, compared whole and case-sensitively.
const struct {
    const char* model;
    Pkcs11DeviceBase::DeviceType type;
} deviceModels[] = {
    {"Kalvern Lum", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_LUM},
    {"Kalvern Lum SC", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_LUM_SC},
    {"Kalvern Tix", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_TIX},
    {"Kalvern Dravel 2", Pkcs11DeviceBase::TOKEN_TYPE_KALVERN_DRAVEL_2},
};

// Readers of this maker's name also handle the Tarnowick data format.
const std::string tarnowickReaderPrefix = "BRESKOLT TARNOWICK";

// Bits of the extended flags word of the token information.
constexpr unsigned long kFlagAdminCanChangeUserPin = 0x1;
constexpr unsigned long kFlagUserCanChangeUserPin = 0x2;
constexpr unsigned long kFlagAdminPinChanged = 0x4;
constexpr unsigned long kFlagUserPinChanged = 0x8;
constexpr unsigned long kFlagFlashDrive = 0x80;
constexpr unsigned long kFlagSecureMessaging = 0x100;
constexpr unsigned long kFlagJournal = 0x400;

// Token information values the speed classes and features test: the hardware
// generation of speed class 1, the token type that signs without confirmation
// (speed class 2), the last microcode of slower flash-drive tokens (class 4
// up to it, 5 above), the token types of speed class 3, and the last
// microcode without external authentication.
constexpr CK_ULONG kSpeedClass1HardwareMajor = 54;
constexpr CK_ULONG kNoConfirmTokenType = KL_TOKEN_TYPE_NOCONFIRM_SIGN;
constexpr CK_ULONG kLastSlowFlashMicrocode = 23;
constexpr CK_ULONG kSpeedClass3TokenTypes[] = {1, 9, 105};
constexpr CK_ULONG kLastMicrocodeWithoutExternalAuth = 24;

// Speed class: the first row whose condition holds.
const struct {
    bool (*matches)(const PKCS11_token_info_st&);
    unsigned long speed;
} speedClasses[] = {
    {[](const PKCS11_token_info_st& i) { return i.hw_major == kSpeedClass1HardwareMajor; }, 1},
    {[](const PKCS11_token_info_st& i) { return i.type == kNoConfirmTokenType; }, 2},
    {[](const PKCS11_token_info_st& i) {
         return (i.flags & kFlagFlashDrive) != 0 && i.microcode > kLastSlowFlashMicrocode;
     },
     5},
    {[](const PKCS11_token_info_st& i) { return (i.flags & kFlagFlashDrive) != 0; }, 4},
    {[](const PKCS11_token_info_st& i) {
         for (CK_ULONG type : kSpeedClass3TokenTypes)
             if (i.type == type) return true;
         return false;
     },
     3},
};

// Data formats: plain everywhere, plus raw, Dravel 2 and XML on the keypad
// model, plus Tarnowick in that maker's readers.
constexpr unsigned long kFormatPlain = 0x1;
constexpr unsigned long kFormatsOfKeypadModel = 0xF;
constexpr unsigned long kFormatTarnowick = 0x10;

// What OpenSSL does in software on top of the token.
constexpr unsigned long kSoftwareCiphers =
    Pkcs11DeviceBase::CIPHER_ALGORITHM_DES | Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES |
    Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128 | Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192 |
    Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256;
constexpr unsigned long kSoftwareHashes = Pkcs11DeviceBase::HASH_TYPE_MD5 | Pkcs11DeviceBase::HASH_TYPE_SHA1 |
                                          Pkcs11DeviceBase::HASH_TYPE_SHA256 |
                                          Pkcs11DeviceBase::HASH_TYPE_SHA512;

constexpr int kUser = 0;
constexpr int kSecurityOfficer = 1;

const char* text(const char* field) {
    return field ? field : "";
}

// The token's answers that refuse a PIN for good: it is not the token's PIN,
// or the token's PIN is locked.
bool refusesPin(int code) {
    return code == KL_PC_PIN_INCORRECT || code == KL_PC_PIN_LOCKED;
}

// What a login the device makes by itself with a remembered or cached PIN
// reports when the token refuses the PIN: an incorrect PIN was changed
// elsewhere, a locked one is reported as it is.
std::exception_ptr refusal(const OpensslException& error) {
    try {
        if (error.errorCode() == KL_PC_PIN_INCORRECT) BOOST_THROW_EXCEPTION(PinChangedException());
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

void Pkcs11Device::check(int result) const {
    if (result == 0) return;
    const OpensslException failure;
    // A session whose login ended sees no private object: the session check
    // tells such a loss as what it is and logs the device out.
    if (failure.loginMayBeLost()) isLoggedIn();
    BOOST_THROW_EXCEPTION(failure);
}

const Libp11Wrapper* Pkcs11Device::lib() const {
    return m_registry->libp11();
}

PKCS11_token_st* Pkcs11Device::token() const {
    // A record whose last reading failed (after a PIN change the token took)
    // is read again first; a token that vanished at a reading leaves no record.
    check(lib()->update_token(m_slot));
    if (!m_slot->token) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    return m_slot->token;
}

Pkcs11Device::Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot, boost::optional<std::string> pin,
                           const Pkcs11DeviceSettings& settings)
    : m_registry(registry)
    , m_slot(slot)
    , m_loggedIn(false)
    , m_cached(false)
    , m_settings(settings) {
    // A token without a serial number gets no device.
    serialNumber();
    if (pin) m_pin = *pin;
    // A cache that cannot be used now keeps no token from its device: the
    // device is made as with nothing cached.
    followCache(false, true);
}

Pkcs11Device::~Pkcs11Device() {
    if (!m_loggedIn || m_cached) return;
    // A failed logout is dropped, and so is the error it queued.
    const Openssl::ErrorMark mark;
    lib()->logout(m_slot);
}

std::string Pkcs11Device::model() const {
    return m_slot->token ? text(m_slot->token->model) : "";
}

std::string Pkcs11Device::reader() const {
    return text(m_slot->description);
}

std::string Pkcs11Device::label() const {
    return m_slot->token ? text(m_slot->token->label) : "";
}

std::string Pkcs11Device::serialNumber() const {
    // A token that vanished at a reading of its slot leaves no record: the
    // device is gone, not wrong.
    if (!m_slot->token) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    const std::string serial = text(m_slot->token->serialnr);
    if (serial.empty()) BOOST_THROW_EXCEPTION(std::runtime_error("Wrong device serial number"));
    return serial;
}

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
    const std::string name = model();
    for (const auto& row : deviceModels)
        if (name == row.model) return row.type;
    return TOKEN_TYPE_UNKNOWN;
}

PKCS11_slot_st* Pkcs11Device::slot() const {
    return m_slot;
}

bool Pkcs11Device::isLoggedIn() const {
    if (!m_loggedIn) return false;
    const int result = Openssl::quietly([&] { return lib()->check_session(m_slot); });
    if (result != 0) {
        m_loggedIn = false;
        BOOST_THROW_EXCEPTION(InvalidSessionException());
    }
    return true;
}

void Pkcs11Device::logIn(const std::string& pin) {
    m_loggedIn = false;
    check(lib()->login(m_slot, kUser, pin.c_str()));
    m_loggedIn = true;
}

void Pkcs11Device::login(const std::string& pin) {
    // A cached PIN keeps the token logged in. Once the token has dropped that
    // login (a lost session, a failed PIN change, a logout from outside) the
    // device logs in as any other would.
    if (m_cached && m_loggedIn) return;
    logIn(pin);
    m_pin = pin;
}

void Pkcs11Device::logout() {
    if (m_cached) return;
    check(lib()->logout(m_slot));
    m_loggedIn = false;
}

void Pkcs11Device::updateState(bool wanted, CacheUse cache) {
    if (cache == CACHE_FOLLOWED && !followCache(wanted, false)) {
        // The cache cannot be used now: the device goes on with what it
        // knows. A PIN typed here logs in again; a PIN from the cache only
        // under the cache's lock, so that no PIN change comes between (the
        // device stays logged out until the cache can be used again).
        if (!m_loggedIn && !m_pin.empty() && !m_cached && wanted) loginWithRememberedPin();
    }
    if (m_loggedIn && !wanted && !m_cached) logout();
}

bool Pkcs11Device::underCache(
    const std::function<PinCacheChange(const PinCacheEntry&, std::exception_ptr&)>& step) {
    std::exception_ptr failure;
    const bool settled = m_registry->pinCache()->update(serialNumber(), [&](PinCacheEntry entry) {
        // An empty PIN (earlier builds could save one) or one with a NUL is no
        // PIN a login takes: tried, it would only use up a retry. The cache
        // file is read as it is; here such an entry is no entry.
        if (entry.pin && (entry.pin->empty() || entry.pin->find('\0') != std::string::npos))
            entry.pin = boost::none;
        try {
            return step(entry, failure);
        } catch (...) {
            failure = std::current_exception();
            return PinCacheChange::keep();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return settled;
}

bool Pkcs11Device::followCache(bool wanted, bool constructing) {
    bool ran = false;
    bool readable = false;
    try {
        underCache([&](const PinCacheEntry& entry, std::exception_ptr& failure) {
            ran = true;
            readable = !entry.unreadable;
            return readable ? followEntry(entry, wanted, constructing, failure) : PinCacheChange::keep();
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        if (ran) throw;
        return false;
    }
    return readable;
}

PinCacheChange Pkcs11Device::followEntry(const PinCacheEntry& entry, bool wanted, bool constructing,
                                         std::exception_ptr& failure) {
    if (!entry.pin) {
        if (m_cached) {
            // Removed in another process, or dropped there after the token
            // refused it or the PIN changed where it is not known (keypad,
            // format): the PIN is no longer vouched for.
            m_cached = false;
            m_pin.clear();
        } else if (wanted && !m_loggedIn && !m_pin.empty()) {
            // The remembered PIN logs in under the lock too, so that no PIN
            // change comes between.
            try {
                logIn(m_pin);
            } catch (const OpensslException& error) {
                if (!refusesPin(error.errorCode())) throw;
                m_pin.clear();
                failure = refusal(error);
            }
        }
        return PinCacheChange::keep();
    }
    // The cache holds a PIN for the token: whatever process saved it, every
    // page finds the token logged in with it.
    const bool wasCached = m_cached;
    m_cached = true;
    m_pin = *entry.pin;
    if (m_loggedIn) return PinCacheChange::keep();
    try {
        logIn(m_pin);
    } catch (const OpensslException& error) {
        if (!refusesPin(error.errorCode())) {
            // Not the PIN's fault: the device stays cached, logged out, and
            // tries the PIN again at its next use. A device error at the
            // construction lists the token all the same.
            if (!constructing || error.errorCode() != KL_PC_DEVICE_ERROR) failure = std::current_exception();
            return PinCacheChange::keep();
        }
        // The PIN was changed outside, or the token's PIN is locked: the
        // device is logged out, so that the token can be logged in to with
        // its PIN or unblocked, and the PIN is never tried again.
        m_cached = false;
        m_pin.clear();
        if (wasCached) failure = refusal(error);
        return PinCacheChange::drop();
    }
    return PinCacheChange::keep();
}

void Pkcs11Device::loginWithRememberedPin() {
    const std::string pin = m_pin;
    try {
        logIn(pin);
    } catch (const OpensslException& error) {
        if (!refusesPin(error.errorCode())) throw;
        forgetRefusedPin(pin);
        std::rethrow_exception(refusal(error));
    }
}

void Pkcs11Device::forgetRefusedPin(const std::string& pin) {
    // Trying it again would use up the token's retries.
    m_pin.clear();
    m_cached = false;
    // When the cache cannot be used now (its lock held too long, a file it
    // cannot read or write) it keeps the PIN as refused in this process.
    // Want of memory still passes out.
    try {
        m_registry->pinCache()->removeIfHolds(serialNumber(), pin);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {}
}

std::string Pkcs11Device::getPin() const {
    return m_pin;
}

void Pkcs11Device::setPin(const std::string& pin) {
    m_pin = pin;
}

std::string Pkcs11Device::carriedOverPin() const {
    return m_cached ? std::string() : m_pin;
}

// Every change of the token's user PIN runs under the cache's lock with the
// cache's entry for the token (underCache): when the lock cannot be had the
// change is refused before the token is touched, and no login with the
// cache's PIN comes between the change and the entry. The entry gets the new
// PIN where it had one, or goes where the new PIN is not known here. A cache
// that cannot be read or written does not change what the token answered.

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
    bool held = false;
    const bool settled = underCache([&](const PinCacheEntry& entry, std::exception_ptr& failure) {
        held = entry.pin.has_value();
        try {
            logIn(oldPin);
        } catch (const OpensslException& error) {
            failure = std::current_exception();
            if (!refusesPin(error.errorCode())) return PinCacheChange::keep();
            // A PIN the token refused is never tried again, by this device or,
            // when it is the cached one, by any process.
            if (m_pin == oldPin) m_pin.clear();
            if (entry.pin != oldPin) return PinCacheChange::keep();
            m_cached = false;
            return PinCacheChange::drop();
        }
        // The token library answers success once the token took the new PIN,
        // even when the token record cannot be read again after it.
        check(lib()->change_pin(m_slot, oldPin.c_str(), newPin.c_str()));
        m_pin = newPin;
        // The entry gets the new PIN whatever process saved it, so that no
        // process logs in with the old one.
        return held ? PinCacheChange::set(newPin) : PinCacheChange::keep();
    });
    m_cached = held && settled;
}

void Pkcs11Device::changePin() {
    if (type() != TOKEN_TYPE_KALVERN_DRAVEL_2) BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
    underCache([&](const PinCacheEntry&, std::exception_ptr&) {
        check(lib()->change_pin2(m_slot));
        // The new PIN was typed on the keypad: nobody here knows it.
        m_pin.clear();
        m_cached = false;
        return PinCacheChange::drop();
    });
}

template <typename Operation>
void Pkcs11Device::asSecurityOfficer(const std::string& soPin, Operation operation) {
    check(lib()->login(m_slot, kSecurityOfficer, soPin.c_str()));
    const int result = operation();
    if (result == 0) {
        // What the token took stands: a logout that fails after it is
        // dropped. The token library ends the officer's login all the same
        // (it closes the process's sessions on the token), and where the
        // token fails even that, the next call that needs the session ends
        // it before anything else.
        Openssl::quietly([&] { return lib()->logout(m_slot); });
        return;
    }
    // When the logout fails too, the first queued error is the PIN operation's.
    lib()->logout(m_slot);
    check(result);
}

void Pkcs11Device::initPin(const std::string& soPin, const std::string& newUserPin) {
    // Taken before the login, so a token that is gone leaves no officer logged in.
    PKCS11_token_st* const record = token();
    bool held = false;
    const bool settled = underCache([&](const PinCacheEntry& entry, std::exception_ptr&) {
        held = entry.pin.has_value();
        // Once the token took the new PIN it is the token's PIN, whatever
        // follows: the entry gets it even when the officer's logout fails.
        asSecurityOfficer(soPin, [&] { return lib()->init_pin(record, newUserPin.c_str()); });
        return held ? PinCacheChange::set(newUserPin) : PinCacheChange::keep();
    });
    // The PIN remembered here is the old one: never tried again. Where the
    // cache took the new PIN, the device follows it.
    m_cached = held && settled;
    m_pin = m_cached ? newUserPin : std::string();
}

void Pkcs11Device::unblockUserPin(const std::string& soPin) {
    // Once the token unblocked the PIN the page is told so, whatever follows.
    asSecurityOfficer(soPin, [&] { return lib()->unblock_user_pin(m_slot); });
}

void Pkcs11Device::savePin() {
    // A login the device did not make itself (a PIN typed on the keypad, a
    // PIN the cache no longer vouches for) leaves no PIN to save.
    if (m_pin.empty())
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << tag_comment("No PIN known for the token"));
    m_registry->pinCache()->save(serialNumber(), m_pin);
    m_cached = true;
}

bool Pkcs11Device::removePin() {
    const bool removed = m_registry->pinCache()->remove(serialNumber());
    // Removed now, or before by another process: the cache holds no PIN for
    // the token.
    m_cached = false;
    return removed;
}

PKCS11_token_info_st Pkcs11Device::tokenInfo() const {
    PKCS11_token_info_st info{};
    check(lib()->get_token_info(m_slot, &info));
    return info;
}

unsigned long Pkcs11Device::formats() const {
    unsigned long mask = type() == TOKEN_TYPE_KALVERN_DRAVEL_2 ? kFormatsOfKeypadModel : kFormatPlain;
    const std::string name = boost::algorithm::to_upper_copy(reader(), std::locale());
    if (name.compare(0, tarnowickReaderPrefix.size(), tarnowickReaderPrefix) == 0) mask |= kFormatTarnowick;
    return mask;
}

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const {
    PKCS11_token_supported_mechanisms_st survey{};
    check(lib()->get_token_supported_mechanisms(m_slot, &survey));
    Mechanisms result;
    result.ciphers = survey.ciphers | kSoftwareCiphers;
    result.ciphersInHardware = survey.ciphers_hw;
    result.hashes = survey.hashes | kSoftwareHashes;
    result.hashesInHardware = survey.hashes_hw;
    result.keyAlgorithms = survey.key_algs;
    result.keyAlgorithmsInHardware = survey.key_algs_hw;
    return result;
}

unsigned long Pkcs11Device::speed() const {
    const PKCS11_token_info_st info = tokenInfo();
    for (const auto& row : speedClasses)
        if (row.matches(info)) return row.speed;
    return 0;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const {
    const PKCS11_token_info_st info = tokenInfo();
    const bool keypad = type() == TOKEN_TYPE_KALVERN_DRAVEL_2;
    Features result;
    result.journal = (info.flags & kFlagJournal) != 0;
    result.pin2 = keypad;
    result.visualization = keypad;
    result.sm = (info.flags & kFlagSecureMessaging) != 0;
    result.flashDrive = (info.flags & kFlagFlashDrive) != 0;
    result.rtc = false;
    result.confirmation = keypad;
    result.externalAuth = info.microcode > kLastMicrocodeWithoutExternalAuth;
    result.bio = 0;
    return result;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
    const PKCS11_token_info_st info = tokenInfo();
    Pins result;
    result.isPinCached = m_cached;
    result.isPinDefault = (info.flags & kFlagUserPinChanged) == 0;
    result.isAdminPinDefault = (info.flags & kFlagAdminPinChanged) == 0;
    result.canUserChangeUserPin = (info.flags & kFlagUserCanChangeUserPin) != 0;
    result.canAdminChangeUserPin = (info.flags & kFlagAdminCanChangeUserPin) != 0;
    result.retriesLeft = info.user_pin_retries;
    return result;
}
