// Shared pieces of the device tests: a registry that only hands out the token
// library seam and the PIN cache, a mock PIN cache, a slot record with its
// token record, and helpers that fail a token call the way the library does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>
#include <openssl/err.h>

#include "Crypto.h"
#include "Exception.h"
#include "PinCache.h"
#include "Pkcs11Device.h"
#include "object_test_support.h"

class TestRegistry : public CryptoBase {
public:
    TestRegistry(const Libp11Wrapper* lib, PinCacheBase* cache)
        : m_lib(lib)
        , m_cache(cache) {}
    const Libp11Wrapper* libp11() const override { return m_lib; }
    PinCacheBase* pinCache() override { return m_cache; }
    std::vector<unsigned long> enumerateDevices() override { return {}; }
    std::map<std::string, std::vector<unsigned long>> updateDevices() override { return {}; }
    Pkcs11DeviceBase* device(unsigned long, bool, Pkcs11DeviceBase::CacheUse) override { return nullptr; }
    Pkcs10RequestBase* pkcs10() const override { return nullptr; }
    void useHardwareHash(bool) override {}
    bool useDevice(Pkcs11DeviceBase*) override { return false; }

private:
    const Libp11Wrapper* m_lib;
    PinCacheBase* m_cache;
};

// A PIN cache whose update runs the step on the entries it holds in memory,
// unless a test says otherwise; its other calls are for the tests to script.
class MockPinCache : public PinCacheBase {
public:
    MockPinCache() {
        ON_CALL(*this, update(::testing::_, ::testing::_))
            .WillByDefault(
                [this](const std::string& key, const PinCacheStep& step) { return run(key, step); });
    }

    MOCK_METHOD(void, save, (const std::string& key, const std::string& pin), (override));
    MOCK_METHOD(boost::optional<std::string>, load, (const std::string& key), (override));
    MOCK_METHOD(bool, remove, (const std::string& key), (override));
    MOCK_METHOD(bool, removeIfHolds, (const std::string& key, const std::string& pin), (override));
    MOCK_METHOD(bool, update, (const std::string& key, const PinCacheStep& step), (override));

    // The entries the default update finds and changes: a file that cannot be
    // read gives the step nothing, one that cannot be written keeps them.
    std::map<std::string, std::string> entries;
    bool readable = true;
    bool writable = true;

private:
    bool run(const std::string& key, const PinCacheStep& step) {
        PinCacheEntry entry;
        entry.unreadable = !readable;
        const auto held = entries.find(key);
        if (readable && held != entries.end()) entry.pin = held->second;
        const PinCacheChange change = step(entry);
        if (change.kind == PinCacheChange::KEEP) return true;
        if (!readable || !writable) return false;
        if (change.kind == PinCacheChange::SET)
            entries[key] = change.pin;
        else
            entries.erase(key);
        return true;
    }
};

// A slot record and its token record, with texts the test can change.
struct SlotRecord {
    std::string model = "Kalvern Lum";
    std::string serial = "0000000000000001";
    std::string label = "Token label";
    std::string reader = "Kalvern Lum Reader 0";
    PKCS11_token_st token{};
    PKCS11_slot_st slot{};

    PKCS11_slot_st* get() {
        token.model = &model[0];
        token.serialnr = &serial[0];
        token.label = &label[0];
        slot.description = &reader[0];
        slot.token = &token;
        return &slot;
    }
};

// A token-library failure: queues the library's error of a reason (a PKCS#11
// result, e.g. 0xA0 for an incorrect PIN) and answers -1.
inline auto failsWith(int reason) {
    return [reason](auto&&...) {
        ERR_raise(get_libp11_lib_error_code(), reason);
        return -1;
    };
}

constexpr int kPinIncorrect = 0xA0;
constexpr int kPinLocked = 0xA4;
constexpr int kPinLengthInvalid = 0xA2;
constexpr int kDeviceError = 0x30;
constexpr int kTokenNotPresent = 0xE0;

using objtest::errorCodeOf;
