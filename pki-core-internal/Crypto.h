// The token registry: the process-wide token context. It sets OpenSSL up for
// the process, loads the vendor's module, keeps one device object per slot
// that holds a token, and is itself the process-wide token lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/ptr_container/ptr_map.hpp>
#include <boost/thread/mutex.hpp>
#include <openssl/engine.h>
#include <openssl/x509v3.h>

#include <kl/openssl_ptr.h>

#include "Libp11Wrapper.h"
#include "PinCache.h"
#include "Pkcs11Device.h"

class Pkcs10RequestBase;

class CryptoBase : public boost::mutex, private boost::noncopyable {
public:
    virtual ~CryptoBase() = default;
    virtual const Libp11Wrapper* libp11() const = 0;
    virtual PinCacheBase* pinCache() = 0;
    // Rebuilds the slot table and every device object; the ids of the slots
    // that hold a token, in slot order.
    virtual std::vector<unsigned long> enumerateDevices() = 0;
    // Applies the slot changes since the last look: "connected" and
    // "disconnected" ids, both keys always present.
    virtual std::map<std::string, std::vector<unsigned long>> updateDevices() = 0;
    // The device of the id, its login state brought in line with the wish,
    // with or without the PIN cache (Pkcs11DeviceBase::CacheUse); owned by the
    // registry.
    virtual Pkcs11DeviceBase* device(unsigned long id, bool loginWanted,
                                     Pkcs11DeviceBase::CacheUse cache) = 0;
    // A new certificate request builder, owned by the caller.
    virtual Pkcs10RequestBase* pkcs10() const = 0;
    // Later GOST digests of the engine run on the token (true) or in software.
    virtual void useHardwareHash(bool hardware) = 0;
    // Points the engine at the device's token session; false when the slot
    // has none.
    virtual bool useDevice(Pkcs11DeviceBase* device) = 0;
};

class Crypto : public CryptoBase {
public:
    // An object identifier that the registry registers with OpenSSL.
    struct ObjectName {
        const char* shortName;
        const char* longName;
        const char* identifier;
    };
    // A name attribute with its own string rule (ASN1_STRING_TABLE_add).
    struct StringObject {
        ObjectName object;
        long minSize;
        long maxSize;
        unsigned long mask;
        unsigned long flags;
    };
    // Signing-tool classes, the signing-tool extension, and the MAC attribute
    // of the GOST content ciphers with OMAC.
    static const std::vector<ObjectName> objectNames;
    // Registration numbers and insurance codes of subject names.
    static const std::vector<StringObject> ruOpensslStringObjects;
    // The file name of the vendor's module in the folder given at construction.
    static const char* const moduleName;

    // The module "libklpkcs11lum.dylib" is loaded from dir; every device
    // object gets deviceSettings. Raises OpensslException, after undoing what
    // was set up, when a step fails.
    Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache, const std::string& dir,
           const Pkcs11DeviceSettings& deviceSettings = Pkcs11DeviceSettings());
    ~Crypto() override;

    const Libp11Wrapper* libp11() const override;
    PinCacheBase* pinCache() override;
    std::vector<unsigned long> enumerateDevices() override;
    std::map<std::string, std::vector<unsigned long>> updateDevices() override;
    Pkcs11DeviceBase* device(unsigned long id, bool loginWanted, Pkcs11DeviceBase::CacheUse cache) override;
    Pkcs10RequestBase* pkcs10() const override;
    void useHardwareHash(bool hardware) override;
    bool useDevice(Pkcs11DeviceBase* device) override;

    // Text converters of the signing-tool extension (a UTF8String value).
    // i2s: the value's bytes as a new text (OPENSSL_free), none for an empty
    // value; s2i: a new UTF8String holding the text.
    static char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, void* value);
    static void* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* context, const char* text);

private:
    void registerObjects();
    void releaseDevices();
    // Replaces the device object of a slot table entry (none when the entry
    // holds no token, or a token that no device can be made for); answers
    // whether the entry got a device.
    bool replaceDevice(unsigned long id, PKCS11_slot_st* record, const boost::optional<std::string>& pin);
    bool sendEngineCommand(const char* name, long number, void* pointer);

    // OpenSSL's default and legacy providers, loaded first and unloaded last.
    Openssl::Ptr<OSSL_PROVIDER> m_defaultProvider;
    Openssl::Ptr<OSSL_PROVIDER> m_legacyProvider;
    ENGINE* m_engine;
    // Registered with OpenSSL by address: the object must not move.
    X509V3_EXT_METHOD m_signToolMethod;
    const Libp11Wrapper* m_libp11;
    PKCS11_ctx_st* m_context;
    PKCS11_slot_st* m_slots;
    unsigned int m_slotCount;
    // Set while a full listing is owed: a look at slot changes took changes
    // from the module that only a full listing applies (a reader added or
    // removed), and that listing failed. The module hands a change over once,
    // so the next look lists in full, and reports as disconnected what left
    // since the devices held here, the ids as the last look that reached the
    // caller left them (listings between, and failed looks, do not move it).
    boost::optional<std::set<unsigned long>> m_owedListingFrom;
    boost::ptr_map<unsigned long, Pkcs11Device> m_devices;
    PinCacheBase* m_pinCache;
    Pkcs11DeviceSettings m_deviceSettings;
};
