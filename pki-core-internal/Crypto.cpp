// The token registry: OpenSSL set-up for the process, the vendor's module, the
// slot table and one device object per slot that holds a token.
#include "Crypto.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <engine_ctl.h>
#include <kl/openssl_error_mark.h>
#include <kl/openssl_ptr.h>

#include "CmsContentCipher.h"
#include "Exception.h"
#include "Pkcs10Request.h"
#include "Util.h"

const std::vector<Crypto::ObjectName> Crypto::objectNames = {
    {"KC1", "KC1", "1.2.643.100.113.1"},
    {"KC2", "KC2", "1.2.643.100.113.2"},
    {"KC3", "KC3", "1.2.643.100.113.3"},
    {"KB1", "KB1", "1.2.643.100.113.4"},
    {"KB2", "KB2", "1.2.643.100.113.5"},
    {"KA1", "KA1", "1.2.643.100.113.6"},
    {"subjectSignTool", "Subject Sign Tool", "1.2.643.100.111"},
    // The unprotected attribute that carries the MAC of a message encrypted
    // with Magma or Kuznyechik with OMAC. The gost engine looks it up by its
    // dotted form on every decryption of such a message and never frees what
    // it gets: registered, the lookup gives OpenSSL's shared object instead
    // of a new one, and nothing is lost.
    {"id-cms-mac-attr", "CMS MAC attribute", Cms::macAttributeOid},
};

const std::vector<Crypto::StringObject> Crypto::ruOpensslStringObjects = {
    {{"INN", "INN", "1.2.643.3.131.1.1"}, 1, 12, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRN", "OGRN", "1.2.643.100.1"}, 1, 13, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRNIP", "OGRNIP", "1.2.643.100.5"}, 1, 15, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"SNILS", "SNILS", "1.2.643.100.3"}, 1, 11, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"kpFSS", "KP FSS", "1.2.643.3.141.1.2"}, 1, 5, DIRSTRING_TYPE, 0},
    {{"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1"}, 1, 10, DIRSTRING_TYPE, 0},
};

const char* const Crypto::moduleName = "libklpkcs11lum.dylib";

namespace {

const char* const kConnected = "connected";
const char* const kDisconnected = "disconnected";

bool isObjectExistsError(unsigned long error) {
    // OpenSSL 3 packs no function code, so library and reason identify the error.
    return ERR_GET_LIB(error) == ERR_LIB_OBJ && ERR_GET_REASON(error) == OBJ_R_OID_EXISTS;
}

// OpenSSL may know an identifier under names of its own; when it does not know
// the registry's short name, the registry's names are added as a second entry
// for the same identifier, so that both resolve to it. OpenSSL looks added
// entries up first, so identifiers read from certificates and requests then
// come out under the registry's names too.
void addNames(const Crypto::ObjectName& row) {
    if (OBJ_sn2nid(row.shortName) != NID_undef) return;
    const Openssl::Ptr<ASN1_OBJECT> known(OBJ_txt2obj(row.identifier, 1));
    if (!known) raiseOpensslError();
    std::vector<unsigned char> data(OBJ_get0_data(known.get()),
                                    OBJ_get0_data(known.get()) + OBJ_length(known.get()));
    const Openssl::Ptr<ASN1_OBJECT> named(ASN1_OBJECT_create(
        OBJ_new_nid(1), data.data(), static_cast<int>(data.size()), row.shortName, row.longName));
    if (!named || OBJ_add_object(named.get()) == NID_undef) raiseOpensslError();
}

// Registers an identifier; one that OpenSSL already knows is accepted.
// Answers the object number.
int createObject(const Crypto::ObjectName& row) {
    const int created = OBJ_create(row.identifier, row.shortName, row.longName);
    if (created != NID_undef) return created;
    const unsigned long error = ERR_get_error();
    if (!isObjectExistsError(error)) BOOST_THROW_EXCEPTION(OpensslException(error));
    ERR_clear_error();
    addNames(row);
    // By identifier: OpenSSL's own long name may differ from the registry's.
    return OBJ_txt2nid(row.identifier);
}

}  // namespace

Crypto::Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache, const std::string& dir,
               const Pkcs11DeviceSettings& deviceSettings)
    : m_defaultProvider()
    , m_legacyProvider()
    , m_engine(nullptr)
    , m_signToolMethod()
    , m_libp11(libp11)
    , m_context(nullptr)
    , m_slots(nullptr)
    , m_slotCount(0)
    , m_owedListingFrom()
    , m_pinCache(pinCache)
    , m_deviceSettings(deviceSettings) {
    const std::string modulePath = dir + "/" + moduleName;

    // No configuration file is read: one named by OPENSSL_CONF in the
    // browser's environment, or the machine's own, would change algorithms and
    // providers inside the plug-in. This holds when it is the process's first
    // OpenSSL initialisation, which the registry's set-up is meant to be.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Single DES, one of the cipher codes, lives in OpenSSL's legacy provider.
    // Loading a provider ends OpenSSL's automatic use of its default one, so
    // that is loaded too. The members' holders unload both after everything
    // else, on a failed set-up and when the registry goes.
    m_defaultProvider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    if (!m_defaultProvider) raiseOpensslError();
    m_legacyProvider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    if (!m_legacyProvider) raiseOpensslError();

    ENGINE_load_builtin_engines();
    kl_ge_init();
    m_engine = ENGINE_by_id(KL_GE_ENGINE_ID);
    if (!m_engine) raiseOpensslError();
    // Each guard undoes its step when a later step fails; the exception is
    // built from the error queue before they run.
    ScopeFail freeEngine([this] { ENGINE_free(m_engine); });
    ENGINE_register_complete(m_engine);
    if (!ENGINE_init(m_engine)) raiseOpensslError();
    ScopeFail finishEngine([this] { ENGINE_finish(m_engine); });
    if (!ENGINE_set_default(m_engine, ENGINE_METHOD_ALL)) raiseOpensslError();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ERR_clear_error();

    ScopeFail cleanStringTable([] { ASN1_STRING_TABLE_cleanup(); });
    registerObjects();
    ScopeFail cleanExtensions([] { X509V3_EXT_cleanup(); });

    m_context = m_libp11->CTX_new();
    if (!m_context) raiseOpensslError();
    ScopeFail freeContext([this] { m_libp11->CTX_free(m_context); });
    if (m_libp11->CTX_load(m_context, modulePath.c_str()) == -1) raiseOpensslError();
}

void Crypto::registerObjects() {
    for (const ObjectName& row : objectNames) createObject(row);

    for (const StringObject& row : ruOpensslStringObjects) {
        const int number = createObject(row.object);
        if (!ASN1_STRING_TABLE_add(number, row.minSize, row.maxSize, row.mask, row.flags))
            raiseOpensslError();
    }

    // OpenSSL keeps the address of the method, so it lives in this object.
    std::memset(&m_signToolMethod, 0, sizeof m_signToolMethod);
    m_signToolMethod.ext_nid = OBJ_txt2nid("subjectSignTool");
    m_signToolMethod.ext_flags = 0;
    m_signToolMethod.ext_new = reinterpret_cast<X509V3_EXT_NEW>(ASN1_UTF8STRING_new);
    m_signToolMethod.ext_free = reinterpret_cast<X509V3_EXT_FREE>(ASN1_STRING_free);
    m_signToolMethod.d2i = reinterpret_cast<X509V3_EXT_D2I>(d2i_ASN1_UTF8STRING);
    m_signToolMethod.i2d = reinterpret_cast<X509V3_EXT_I2D>(i2d_ASN1_UTF8STRING);
    m_signToolMethod.i2s = i2s_ASN1_UTF8STRING;
    m_signToolMethod.s2i = s2i_ASN1_UTF8STRING;
    if (!X509V3_EXT_add(&m_signToolMethod)) raiseOpensslError();
}

Crypto::~Crypto() {
    releaseDevices();
    // The engine drops the session it was given: it belongs to the module
    // unloaded next. Without a session token hashing cannot run, so the
    // engine hashes in software again, as in a new process.
    sendEngineCommand("SET_SESSION", 0, nullptr);
    sendEngineCommand("SET_HASH_TYPE", 0, nullptr);
    m_libp11->CTX_unload(m_context);
    m_libp11->CTX_free(m_context);
    X509V3_EXT_cleanup();
    ASN1_STRING_TABLE_cleanup();
    ENGINE_finish(m_engine);
    ENGINE_free(m_engine);
}

const Libp11Wrapper* Crypto::libp11() const {
    return m_libp11;
}

PinCacheBase* Crypto::pinCache() {
    return m_pinCache;
}

void Crypto::releaseDevices() {
    if (!m_slots && m_slotCount == 0) return;
    m_devices.clear();
    m_libp11->release_all_slots(m_context, m_slots, m_slotCount);
    m_slots = nullptr;
    m_slotCount = 0;
}

bool Crypto::replaceDevice(unsigned long id, PKCS11_slot_st* record,
                           const boost::optional<std::string>& pin) {
    m_devices.erase(id);
    if (!record->token) return false;
    try {
        // A device left out leaves nothing on the error queue.
        const Openssl::ErrorMark mark;
        m_devices.insert(id, new Pkcs11Device(this, record, pin, m_deviceSettings));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // A token that no device can be made for (no serial number, a failure
        // of its cached login other than a device error) is left out, so that
        // it hides no other.
        return false;
    }
    return true;
}

std::vector<unsigned long> Crypto::enumerateDevices() {
    // The slots are listed before anything of the last listing goes: a
    // listing that fails leaves the devices as they were, with the PINs they
    // hold, for the next one.
    PKCS11_slot_st* slots = nullptr;
    unsigned int count = 0;
    if (m_libp11->enumerate_slots(m_context, &slots, &count) == -1) raiseOpensslError();

    // PINs held in memory follow their token, found by the serial number its
    // record holds; a PIN that came from the cache does not (see
    // Pkcs11Device::carriedOverPin), nor that of a device whose token went
    // at a reading since (its record is gone).
    std::map<std::string, std::string> pins;
    try {
        for (const auto& entry : m_devices) {
            const std::string pin = entry.second->carriedOverPin();
            const PKCS11_token_st* token = entry.second->slot()->token;
            if (!pin.empty() && token && token->serialnr && *token->serialnr) pins[token->serialnr] = pin;
        }
    } catch (...) {
        m_libp11->release_all_slots(m_context, slots, count);
        throw;
    }

    releaseDevices();
    m_slots = slots;
    m_slotCount = count;

    std::vector<unsigned long> ids;
    for (unsigned int i = 0; i < m_slotCount; ++i) {
        PKCS11_slot_st* record = &m_slots[i];
        if (!record->token) continue;
        const unsigned long id = m_libp11->get_slotid_from_slot(record);
        boost::optional<std::string> pin;
        const auto remembered = pins.find(record->token->serialnr ? record->token->serialnr : "");
        if (remembered != pins.end()) pin = remembered->second;
        if (replaceDevice(id, record, pin)) ids.push_back(id);
    }
    return ids;
}

std::map<std::string, std::vector<unsigned long>> Crypto::updateDevices() {
    std::map<std::string, std::vector<unsigned long>> result{{kConnected, {}}, {kDisconnected, {}}};
    // No table yet: every token is new to the caller. A table emptied by a
    // listing of no slots while a listing is owed still owes its report.
    if (!m_slots && !m_owedListingFrom) {
        result[kConnected] = enumerateDevices();
        return result;
    }

    PKCS11_slot_st* changed = nullptr;
    unsigned int count = 0;
    if (m_libp11->enumerate_changed_slots(m_context, &changed, &count) == -1) raiseOpensslError();
    if (!changed) count = 0;

    // The table entry of each changed slot, found by slot id.
    std::vector<PKCS11_slot_st*> entries;
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned long id = m_libp11->get_slotid_from_slot(&changed[i]);
        PKCS11_slot_st* entry = nullptr;
        for (unsigned int k = 0; k < m_slotCount && !entry; ++k)
            if (m_libp11->get_slotid_from_slot(&m_slots[k]) == id) entry = &m_slots[k];
        entries.push_back(entry);
    }

    if (m_owedListingFrom || std::find(entries.begin(), entries.end(), nullptr) != entries.end()) {
        // A slot the table does not hold (a reader added since): the module's
        // slot list changed, so every slot is read again. The module handed
        // the change over to this look: until a full listing succeeds, each
        // next look owes it, and reports against the devices this look began
        // from. A listing that fails part-way changes the devices, not them.
        if (changed) m_libp11->release_all_slots(m_context, changed, count);
        if (!m_owedListingFrom) {
            std::set<unsigned long> known;
            for (const auto& entry : m_devices) known.insert(entry.first);
            m_owedListingFrom = std::move(known);
        }
        result[kConnected] = enumerateDevices();
        const std::vector<unsigned long>& connected = result[kConnected];
        for (unsigned long id : *m_owedListingFrom)
            if (std::find(connected.begin(), connected.end(), id) == connected.end())
                result[kDisconnected].push_back(id);
        m_owedListingFrom = boost::none;
        return result;
    }
    if (!changed) return result;

    // First every fresh record takes its table entry and every old record and
    // device goes, so that no record is left unreleased.
    std::vector<unsigned long> ids;
    for (unsigned int i = 0; i < count; ++i) {
        ids.push_back(m_libp11->get_slotid_from_slot(&changed[i]));
        m_libp11->swap_slots(entries[i], &changed[i]);
        m_libp11->release_slot(m_context, &changed[i]);
        m_devices.erase(ids.back());
    }
    m_libp11->release_all_slots(m_context, changed, 0);

    // Each slot is reported on its own; one whose token no device can be made
    // for is reported as disconnected, as a listing leaves it out.
    for (unsigned int i = 0; i < count; ++i)
        result[replaceDevice(ids[i], entries[i], boost::none) ? kConnected : kDisconnected].push_back(ids[i]);
    return result;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, bool loginWanted, Pkcs11DeviceBase::CacheUse cache) {
    const auto found = m_devices.find(id);
    if (found == m_devices.end()) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    found->second->updateState(loginWanted, cache);
    return found->second;
}

Pkcs10RequestBase* Crypto::pkcs10() const {
    return new Pkcs10Request(this);
}

bool Crypto::sendEngineCommand(const char* name, long number, void* pointer) {
    if (ENGINE_ctrl_cmd(m_engine, name, number, pointer, nullptr, 0)) return true;
    // The caller does not raise, so the engine's entries must not linger for
    // the next operation's error.
    ERR_clear_error();
    return false;
}

void Crypto::useHardwareHash(bool hardware) {
    sendEngineCommand("SET_HASH_TYPE", hardware ? 1 : 0, nullptr);
}

bool Crypto::useDevice(Pkcs11DeviceBase* device) {
    kl_ge_session_data* data = m_libp11->get_kl_ge_session_data(device->slot());
    if (!data) return false;
    // The engine owns the data once it accepted it.
    if (!sendEngineCommand("SET_SESSION", 0, data)) {
        OPENSSL_free(data);
        return false;
    }
    return true;
}

char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, void* value) {
    const auto* text = static_cast<const ASN1_UTF8STRING*>(value);
    if (!text || ASN1_STRING_length(text) == 0) return nullptr;
    const int length = ASN1_STRING_length(text);
    auto* copy = static_cast<char*>(OPENSSL_malloc(length + 1));
    if (!copy) {
        ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    std::memcpy(copy, ASN1_STRING_get0_data(text), length);
    copy[length] = '\0';
    return copy;
}

void* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text) {
    if (!text) {
        ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    ASN1_UTF8STRING* value = ASN1_UTF8STRING_new();
    if (!value || !ASN1_STRING_set(value, text, -1)) {
        ASN1_UTF8STRING_free(value);
        ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return value;
}
