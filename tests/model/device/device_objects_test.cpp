// Device object against a mock token library: key generation requests, key
// listing and lookup, token digests, formatting and the journal.
#include "DeviceTestSupport.h"
#include "mock_libp11.h"

#include <climits>

#include "Certificate.h"
#include "Hex.h"

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

using Bytes = std::vector<uint8_t>;
using Options = std::map<std::string, bool>;

const Bytes kParamsetA2001 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kParamsetXB2001 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01};
const Bytes kParamsetB512 = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02};
const Bytes kDigest256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kDigest512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// What a key-generation request carried.
struct Request {
    unsigned long keyType = 0;
    Bytes paramset;
    Bytes digest;
    Bytes id;
    std::string subject;
    bool hasLabel = false;
    // -1 means no generation call reached the library, because copy always overwrites it with the
    // request's own flags.
    int flags = -1;
    // Only the RSA mock sets this, so it stays 0 for every GOST request.
    unsigned int rsaBits = 0;
};

// Copies the request into owned vectors and strings, because the attribute pointers belong to the
// device and are no longer valid once the call returns.
Request copy(const PKCS11_keygen_attr_st* attr) {
    Request r;
    r.keyType = attr->key_type;
    if (attr->gost_params) r.paramset.assign(attr->gost_params, attr->gost_params + attr->gost_params_len);
    if (attr->hash_params) r.digest.assign(attr->hash_params, attr->hash_params + attr->hash_params_len);
    if (attr->id) r.id.assign(attr->id, attr->id + attr->id_len);
    // A null subject becomes "(none)", so a test can tell it apart from an empty marker, which
    // stays "".
    r.subject = attr->subject ? attr->subject : "(none)";
    r.hasLabel = attr->label != nullptr;
    r.flags = attr->flags;
    return r;
}

// Key records of a token: id bytes and subject (nullptr: none).
struct KeyRecords {
    // Builds token-library key records whose id and subject pointers point into this object's own
    // vectors. An empty id becomes a null pointer with length 0.
    explicit KeyRecords(std::vector<std::pair<Bytes, const char*>> keys)
        : ids(keys.size()) {
        // ids gets its size before this loop and never grows, so each record's pointer to ids[i]
        // stays valid.
        for (size_t i = 0; i < keys.size(); ++i) {
            ids[i] = keys[i].first;
            subjects.push_back(keys[i].second ? keys[i].second : "");
            PKCS11_key_st record{};
            record.id = ids[i].empty() ? nullptr : ids[i].data();
            record.id_len = ids[i].size();
            record.isPrivate = 1;
            records.push_back(record);
        }
        // Subject pointers are set in a second pass, after the last push_back on subjects. A
        // pointer taken in the first loop could dangle once the vector reallocates and moves its
        // strings.
        for (size_t i = 0; i < keys.size(); ++i)
            records[i].subject = keys[i].second ? &subjects[i][0] : nullptr;
    }
    std::vector<Bytes> ids;
    std::vector<std::string> subjects;
    std::vector<PKCS11_key_st> records;
};

class DeviceObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empties the OpenSSL error queue, so library errors left by an earlier test cannot change
        // how this test's failures map to codes.
        ERR_clear_error();
        // Reads tokenKeys at call time, so a test may replace tokenKeys after make() and the
        // device then sees the new set.
        ON_CALL(lib, enumerate_keys(_, _, _))
            .WillByDefault([this](auto, PKCS11_key_st** keys, unsigned int* count) {
                *keys = tokenKeys.records.data();
                *count = static_cast<unsigned int>(tokenKeys.records.size());
                return 0;
            });
        ON_CALL(lib, generate_random(_, _, _))
            .WillByDefault([](auto, unsigned char* buffer, unsigned int length) {
                // Byte i is 0xA0 + i, so an id drawn from the token always starts "a0:a1:a2".
                for (unsigned int i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(0xA0 + i);
                return 0;
            });
        // Records the last request the device sent, so a test can inspect what reached the
        // library.
        ON_CALL(lib, generate_GOST_key(_, _)).WillByDefault([this](auto, const PKCS11_keygen_attr_st* attr) {
            generated = copy(attr);
            return 0;
        });
        ON_CALL(lib, generate_RSA_key(_, _, _))
            .WillByDefault([this](auto, unsigned int bits, const PKCS11_keygen_attr_st* attr) {
                generated = copy(attr);
                generated.rsaBits = bits;
                return 0;
            });
    }

    // Each call builds a new device on the same registry, slot record and mocks.
    std::unique_ptr<Pkcs11Device> make(const Pkcs11DeviceSettings& settings = Pkcs11DeviceSettings()) {
        return std::make_unique<Pkcs11Device>(&registry, record.get(), boost::none, settings);
    }

    // NiceMock keeps calls a test does not expect from warning. lib and cache are declared before
    // registry, which keeps their addresses.
    NiceMock<MockLibp11> lib;
    NiceMock<MockPinCache> cache;
    TestRegistry registry{&lib, &cache};
    SlotRecord record;
    KeyRecords tokenKeys{{}};
    Request generated;
};

// Each case gives a name and an algorithm, and either the encoding it must yield or an empty
// vector for a rejected pair.
TEST(ParamsetTable, NamesGiveTheDerOfTheirIdentifier) {
    using B = Pkcs11DeviceBase;
    const struct {
        const char* name;
        B::PublicKeyAlgorithm algorithm;
        Bytes der;  // empty: BadParamsException
    } cases[] = {
        {"A", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, kParamsetA2001},
        {"B", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
        {"C",
         B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
        {"XA",
         B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}},
        {"XB", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, kParamsetXB2001},
        {"A",
         B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
         {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}},
        {"B", B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, kParamsetB512},
        {"XA", B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, {}},
        {"C", B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, {}},
        {"a", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, {}},
        {"", B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, {}},
        {"A", B::PUBLIC_KEY_ALGORITHM_RSA, {}},
        {"A", B::PUBLIC_KEY_ALGORITHM_RSA_1024, {}},
    };
    for (const auto& c : cases) {
        // Names are case-sensitive ("a" fails where "A" works). "XA" and "C" are refused for
        // 2012_512, and neither RSA variant takes a name.
        if (c.der.empty())
            EXPECT_EQ(errorCodeOf([&] { getOidByParams(c.name, c.algorithm); }), KL_PC_BAD_PARAMS) << c.name;
        else
            EXPECT_EQ(getOidByParams(c.name, c.algorithm), c.der) << c.name << " " << c.algorithm;
    }
}

// Sizes accepted here are 512 for 2001 and 2012_256, 1024 for 2012_512 and 1536 for RSA. Every
// rejected case must fail before the library is called.
TEST_F(DeviceObjectsTest, KeyGenerationRequests) {
    using B = Pkcs11DeviceBase;
    const Bytes givenId = {1, 2, 3};
    const struct {
        B::PublicKeyAlgorithm algorithm;
        int bits;
        boost::optional<std::string> paramset;
        Options options;
        int error;  // 0: generated
        unsigned long keyType = 0;
        Bytes paramsetDer = {};
        Bytes digestDer = {};
        // Expected flags add needPin as 1, needConfirm as 2 and journal as 4. A false option or an
        // unknown name adds nothing, so needPin plus needConfirm gives 3.
        int flags = 0;
    } cases[] = {
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, std::string("A"), {}, 0, 0x30, kParamsetA2001, {}, 0},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         512,
         std::string("XB"),
         {{"needPin", true}},
         0,
         0x30,
         kParamsetXB2001,
         kDigest256,
         1},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
         1024,
         std::string("B"),
         {{"needPin", true}, {"needConfirm", true}},
         0,
         0xD4321003,
         kParamsetB512,
         kDigest512,
         3},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
         1024,
         boost::none,
         {{"journal", true}, {"needPin", false}, {"unknown", true}},
         0,
         0xD4321003,
         {},
         kDigest512,
         4},
        {B::PUBLIC_KEY_ALGORITHM_RSA, 1536, boost::none, {{"needConfirm", true}}, 0, 0, {}, {}, 2},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 1024, boost::none, {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 256, boost::none, {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 512, boost::none, {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_RSA_1024, 1024, boost::none, {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024, std::string("XA"), {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_RSA, 1024, std::string("A"), {}, KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
         512,
         boost::none,
         {{"journal", true}, {"needPin", true}},
         KL_PC_BAD_PARAMS},
        {B::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
         512,
         boost::none,
         {{"journal", true}, {"needConfirm", true}},
         KL_PC_BAD_PARAMS},
    };
    // One device serves every case. The last two cases show that journal together with needPin or
    // needConfirm is refused.
    auto device = make();
    for (const auto& c : cases) {
        // Resetting before each case lets flags == -1 prove that a rejected case never reached the
        // library.
        generated = Request();
        std::string id;
        const int error = errorCodeOf([&] {
            id = device->generateKeyPair(c.paramset, "marker", givenId, c.algorithm, c.bits, c.options);
        });
        const std::string at = "algorithm " + std::to_string(c.algorithm) + " bits " + std::to_string(c.bits);
        EXPECT_EQ(error, c.error) << at;
        if (c.error) {
            EXPECT_EQ(generated.flags, -1) << at << ": nothing generated";
            continue;
        }
        // The returned id is the lower-case hex of givenId {1,2,3}, with bytes joined by colons.
        EXPECT_EQ(id, "01:02:03");
        EXPECT_EQ(generated.id, givenId);
        EXPECT_EQ(generated.subject, "marker");
        // The marker goes into the subject, and the label is left null.
        EXPECT_FALSE(generated.hasLabel);
        EXPECT_EQ(generated.keyType, c.keyType) << at;
        EXPECT_EQ(generated.paramset, c.paramsetDer) << at;
        EXPECT_EQ(generated.digest, c.digestDer) << at;
        EXPECT_EQ(generated.flags, c.flags) << at;
        // rsaBits is only filled by the RSA mock, so it must be 0 for every GOST request.
        EXPECT_EQ(generated.rsaBits, c.algorithm == B::PUBLIC_KEY_ALGORITHM_RSA ? 1536u : 0u);
    }
}

TEST_F(DeviceObjectsTest, KeyIdsMustBeUnique) {
    // The token already holds ids {1,2,3} and {A0,A1}, and the second key has no subject.
    tokenKeys = KeyRecords({{{1, 2, 3}, "x"}, {{0xA0, 0xA1}, nullptr}});
    auto device = make();
    const auto generate = [&](const Bytes& id, int bits) {
        return device->generateKeyPair(boost::none, "", id,
                                       Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, bits, {});
    };
    EXPECT_EQ(errorCodeOf([&] { generate({1, 2, 3}, 512); }), KL_PC_KEY_ID_NOT_UNIQUE);
    // Uniqueness compares whole ids, so {1,2} is accepted even though it is a prefix of {1,2,3}.
    EXPECT_EQ(generate({1, 2}, 512), "01:02");  // a prefix of a used id is another id
    EXPECT_EQ(generated.subject, "");           // an empty marker is passed as it is

    // A fresh id: 20 bytes from the token, drawn even when the size is wrong.
    EXPECT_CALL(lib, generate_random(&record.slot, _, 20u)).Times(2);
    // An empty id makes the device draw 20 random bytes from the token.
    const std::string fresh = generate({}, 512);
    // 20 bytes at two hex digits each, plus 19 colons, gives 40 + 19 = 59 characters.
    EXPECT_EQ(fresh.size(), 59u);
    EXPECT_EQ(fresh.substr(0, 8), "a0:a1:a2");
    // The id is drawn before the 1024-bit size is refused, which is why the expectation counts two
    // calls.
    EXPECT_EQ(errorCodeOf([&] { generate({}, 1024); }), KL_PC_BAD_PARAMS);
    ::testing::Mock::VerifyAndClearExpectations(&lib);

    // One attempt only: a random id that is taken is an internal error.
    tokenKeys = KeyRecords({{fromHex<Bytes>(fresh), nullptr}});
    // The default random fill repeats the same bytes, so the new draw hits the id now stored on
    // the token. The device does not retry.
    EXPECT_EQ(errorCodeOf([&] { generate({}, 512); }), KL_PC_INTERNAL_ERROR);
    EXPECT_CALL(lib, generate_random(_, _, _)).WillOnce(failsWith(kDeviceError));
    // A failure of the random call itself is reported as a device error.
    EXPECT_EQ(errorCodeOf([&] { generate({}, 512); }), KL_PC_DEVICE_ERROR);
}

TEST_F(DeviceObjectsTest, KeyListingFiltersByMarkerAndSortsIds) {
    // Records with no id are never listed, and an id repeated on the token appears only once.
    tokenKeys = KeyRecords({
        {{0x0b}, "m1"},
        {{0x0a, 0x01}, "m2"},
        {{}, "m1"},         // no id: never listed
        {{0x0b}, "m1"},     // the same id twice: listed once
        {{0x01}, nullptr},  // no subject: only without a marker
        {{0xff}, "M1"},
    });
    auto device = make();
    const struct {
        const char* marker;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {"01", "0a:01", "0b", "ff"}},
        {"m1", {"0b"}},
        {"M1", {"ff"}},
        {"m", {}},
    };
    // Ids are sorted by their bytes: 01 < 0a:01 < 0b < ff. The marker must match exactly, case
    // included, so "m" matches nothing even though it is a prefix.
    for (const auto& c : cases) EXPECT_EQ(device->enumerateKeys(c.marker), c.ids) << c.marker;

    // This replaces the default set in SetUp for the rest of the test.
    ON_CALL(lib, enumerate_keys(_, _, _)).WillByDefault(failsWith(kDeviceError));
    EXPECT_EQ(errorCodeOf([&] { device->enumerateKeys(""); }), KL_PC_DEVICE_ERROR);
}

TEST_F(DeviceObjectsTest, KeyLookupChecksTheIdText) {
    auto device = make();
    // These malformed ids must be refused before the library is searched. "01:0" has half a byte,
    // "010203" has no colons and "zz" is not hex.
    EXPECT_CALL(lib, find_key_by_id(_, _, _)).Times(0);
    for (const char* bad : {"", "zz:01", "01:0", "010203"})
        EXPECT_EQ(errorCodeOf([&] { device->key(bad); }), KL_PC_BAD_PARAMS) << bad;
    EXPECT_EQ(errorCodeOf([&] { device->deleteKeyPair(""); }), KL_PC_BAD_PARAMS);
    ::testing::Mock::VerifyAndClearExpectations(&lib);

    // The library's reason decides the code: no key, or several.
    for (int reason : {1035, 1034}) {
        // "0A:0b" parses to two bytes whatever the case of its letters, hence the length 2.
        EXPECT_CALL(lib, find_key_by_id(&record.token, _, 2)).WillOnce([reason](auto...) {
            ERR_raise(get_libp11_lib_error_code(), reason);
            return nullptr;
        });
        // Library reason 1035 must map to key-not-found and reason 1034 to id-not-unique.
        EXPECT_EQ(errorCodeOf([&] { device->key("0A:0b"); }),
                  reason == 1035 ? KL_PC_KEY_NOT_FOUND : KL_PC_KEY_ID_NOT_UNIQUE);
    }
}

TEST_F(DeviceObjectsTest, DigestSizesAndForms) {
    using B = Pkcs11DeviceBase;
    const struct {
        B::HashType type;
        bool hardware;
        int form;
        size_t size;  // 0: BadParamsException after the token calls
    } cases[] = {
        {B::HASH_TYPE_GOST3411_94, true, 0, 32},
        {B::HASH_TYPE_GOST3411_12_256, false, 1, 32},
        {B::HASH_TYPE_GOST3411_12_512, true, 0, 64},
        {B::HASH_TYPE_SHA256, true, 0, 0},
    };
    auto device = make();
    const std::string data = "abc";
    for (const auto& c : cases) {
        // In these cases form is 0 when hardware is true and 1 when it is false, and the hash type
        // is passed through as a number.
        EXPECT_CALL(lib, digest_init(&record.token, static_cast<unsigned long>(c.type), c.form))
            .WillOnce(Return(0));
        EXPECT_CALL(lib, digest_update(&record.token, _, 3u)).WillOnce(Return(0));
        // For SHA256, init and update still run but final is never called before BadParams.
        EXPECT_CALL(lib, digest_final(&record.token, _, _))
            .Times(c.size ? 1 : 0)
            .WillOnce([](auto, unsigned char* out, unsigned long* length) {
                // Fills as many bytes as the device offers, so the digest size checked below is
                // the length the device passed in: 32 or 64.
                for (unsigned long i = 0; i < *length; ++i) out[i] = 0x5A;
                return 0;
            });
        std::vector<uint8_t> digest;
        const int error =
            errorCodeOf([&] { digest = device->digest(data.data(), data.size(), c.type, c.hardware); });
        if (c.size) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(digest, std::vector<uint8_t>(c.size, 0x5A)) << c.type;
        } else {
            EXPECT_EQ(error, KL_PC_BAD_PARAMS);
        }
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
    // When init fails, the device must stop before any update.
    EXPECT_CALL(lib, digest_init(_, _, _)).WillOnce(failsWith(kDeviceError));
    EXPECT_CALL(lib, digest_update(_, _, _)).Times(0);
    EXPECT_EQ(errorCodeOf([&] { device->digest("", 0, B::HASH_TYPE_GOST3411_94, true); }),
              KL_PC_DEVICE_ERROR);
    ::testing::Mock::VerifyAndClearExpectations(&lib);

    // Data longer than one library call takes goes in consecutive pieces.
    // The mock never reads the bytes, so no such buffer is needed.
    const auto* start = reinterpret_cast<const unsigned char*>(data.data());
    // This length does not fit the library's unsigned int, so it must be sent as UINT_MAX bytes
    // and then the remaining 5.
    const size_t length = size_t(UINT_MAX) + 5;
    std::vector<std::pair<const unsigned char*, unsigned int>> pieces;
    EXPECT_CALL(lib, digest_update(&record.token, _, _))
        .Times(2)
        .WillRepeatedly([&](auto, unsigned char* at, unsigned int n) {
            pieces.emplace_back(at, n);
            return 0;
        });
    // The mock records only pointers and never reads them, so start + UINT_MAX is never
    // dereferenced.
    device->digest(start, length, B::HASH_TYPE_GOST3411_94, true);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::make_pair(start, UINT_MAX));
    EXPECT_EQ(pieces[1], std::make_pair(start + UINT_MAX, 5u));
}

TEST_F(DeviceObjectsTest, FormatFillsInTheConfiguredFactoryPins) {
    const struct {
        std::string so, user, expectedSo, expectedUser;
    } cases[] = {
        {"", "", "30927146", "90418263"},
        {"11112222", "", "11112222", "90418263"},
        {"", "33334444", "30927146", "33334444"},
    };
    auto device = make();
    for (const auto& c : cases) {
        // An empty PIN is replaced by the built-in default PIN, and each PIN is passed with its
        // length. "New label" is 9 characters.
        EXPECT_CALL(lib, format_token(&record.slot, ::testing::StrEq(c.expectedSo), c.expectedSo.size(),
                                      ::testing::StrEq(c.expectedUser), c.expectedUser.size(),
                                      ::testing::StrEq("New label"), 9u))
            .WillOnce(Return(0));
        device->format(c.so, c.user, "New label");
    }
    Pkcs11DeviceSettings settings;
    // Configured defaults take the place of the built-in ones.
    settings.defaultSoPin = "so-default";
    settings.defaultUserPin = "user-default";
    auto configured = make(settings);
    // An empty label is passed with length 0.
    EXPECT_CALL(lib, format_token(_, ::testing::StrEq("so-default"), 10u, ::testing::StrEq("user-default"),
                                  12u, _, 0u))
        .WillOnce(Return(0));
    configured->format("", "", "");

    // The library's PIN-incorrect reason must surface as KL_PC_PIN_INCORRECT.
    EXPECT_CALL(lib, format_token(_, _, _, _, _, _, _)).WillOnce(failsWith(kPinIncorrect));
    EXPECT_EQ(errorCodeOf([&] { device->format("1", "2", "3"); }), KL_PC_PIN_INCORRECT);
}

TEST_F(DeviceObjectsTest, JournalIsReadAtTheSizeTheTokenReports) {
    const struct {
        unsigned long size;      // the first answer
        unsigned long returned;  // the length the second call writes back
        size_t expected;
    } cases[] = {
        {0, 0, 0}, {5, 5, 5}, {5, 3, 3},  // shrank in between: no padding
    };
    auto device = make();
    for (const auto& c : cases) {
        // The first call, with a null buffer, only asks for the size.
        EXPECT_CALL(lib, get_journal(&record.slot, nullptr, _))
            .WillOnce([&](auto, auto, unsigned long* length) {
                *length = c.size;
                return 0;
            });
        if (c.size) {
            // The second call gets a buffer of the reported size and writes back the number of
            // bytes it filled. That length becomes the journal's size, with no padding.
            EXPECT_CALL(lib, get_journal(&record.slot, ::testing::NotNull(), _))
                .WillOnce([&](auto, unsigned char* buffer, unsigned long* length) {
                    EXPECT_EQ(*length, c.size);
                    for (unsigned long i = 0; i < c.returned; ++i)
                        buffer[i] = static_cast<unsigned char>(i + 1);
                    *length = c.returned;
                    return 0;
                })
                .RetiresOnSaturation();
        } else {
            EXPECT_CALL(lib, get_journal(&record.slot, nullptr, _)).WillOnce(Return(0)).RetiresOnSaturation();
        }
        const auto journal = device->journal();
        ASSERT_EQ(journal.size(), c.expected);
        // The mock writes bytes 1, 2, 3 and so on, so each journal byte must equal its index plus
        // 1.
        for (size_t i = 0; i < journal.size(); ++i) EXPECT_EQ(journal[i], i + 1);
        ::testing::Mock::VerifyAndClearExpectations(&lib);
    }
    EXPECT_CALL(lib, get_journal(_, _, _)).WillOnce(failsWith(kDeviceError));
    EXPECT_EQ(errorCodeOf([&] { device->journal(); }), KL_PC_DEVICE_ERROR);
}

TEST_F(DeviceObjectsTest, RandomBytesComeFromTheToken) {
    auto device = make();
    // The bytes come from the default random fill: 0xA0 + i.
    EXPECT_EQ(device->getRandom(3), (std::vector<unsigned char>{0xA0, 0xA1, 0xA2}));
    EXPECT_CALL(lib, generate_random(_, _, _)).WillOnce(failsWith(kDeviceError));
    EXPECT_EQ(errorCodeOf([&] { device->getRandom(8); }), KL_PC_DEVICE_ERROR);
    // More than the library can fill in one call is refused before any buffer is made.
    EXPECT_CALL(lib, generate_random(_, _, _)).Times(0);
    // UINT_MAX + 1 bytes cannot be requested in one unsigned int, so the device refuses with no
    // library call.
    EXPECT_EQ(errorCodeOf([&] { device->getRandom(static_cast<unsigned long>(UINT_MAX) + 1); }),
              KL_PC_BAD_PARAMS);
}

// A certificate whose public key is of a kind OpenSSL cannot read.
std::unique_ptr<Certificate> certificateWithUnreadableKey(unsigned long category) {
    // Starts from a well-formed certificate and changes only its public key.
    const Openssl::Ptr<X509> cert = objtest::makeCertificate(objtest::CertSpec());
    // OPENSSL_malloc is needed because X509_PUBKEY_set0_param takes ownership of value and of the
    // object, which are then freed along with the certificate.
    unsigned char* value = static_cast<unsigned char*>(OPENSSL_malloc(4));
    std::fill(value, value + 4, 0x42);
    // An unregistered identifier with 4 filler bytes, so OpenSSL cannot build a key from it.
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1),
                           V_ASN1_NULL, nullptr, value, 4);
    // Signing again after the change keeps the rest of the certificate valid.
    EXPECT_GT(X509_sign(cert.get(), objtest::softwareKey(), EVP_sha256()), 0);
    return std::make_unique<Certificate>(objtest::pem(cert.get()), category);
}

TEST_F(DeviceObjectsTest, CertificateWithoutTokenKeysNeedsNoReadablePublicKey) {
    ON_CALL(lib, enumerate_certs(_, _, _))
        .WillByDefault([](auto, PKCS11_cert_st** certs, unsigned int* count) {
            *certs = nullptr;
            *count = 0;
            return 0;
        });
    unsigned long storedCategory = 0;
    // Checks that the stored label is "Kalvern Plugin" and that the id is 20 bytes long.
    ON_CALL(lib, store_certificate(&record.token, _, _, _, _, _, _))
        .WillByDefault(
            [&](auto, auto, char* label, auto, unsigned long idLength, unsigned long category, auto) {
                EXPECT_STREQ(label, "Kalvern Plugin");
                EXPECT_EQ(idLength, 20u);
                storedCategory = category;
                return 0;
            });
    auto device = make();
    auto cert = certificateWithUnreadableKey(0);
    // A guard: if publicKey() succeeded, the test would prove nothing. The key is freed in case
    // one is returned.
    ASSERT_NE(errorCodeOf([&] { EVP_PKEY_free(cert->publicKey()); }), 0) << "the key is readable";
    EXPECT_EQ(device->importCertificate(*cert), cert->handle());
    // The test expects category 0 to be stored as 3.
    EXPECT_EQ(storedCategory, 3u);
    // With category 1 the import needs a matching key on the token, and with none present the
    // result is KEY_NOT_FOUND.
    EXPECT_EQ(errorCodeOf([&] { device->importCertificate(*certificateWithUnreadableKey(1)); }),
              KL_PC_KEY_NOT_FOUND);
}

TEST_F(DeviceObjectsTest, CertificateNotFoundOnlyWhenTheTokenWasRead) {
    auto device = make();
    // 20 bytes, matching the length 20 the digest lookup receives.
    const std::string handle = "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13";
    const auto lookups = [&] {
        return std::vector<int>{errorCodeOf([&] { device->certificate(handle); }),
                                errorCodeOf([&] { device->deleteCertificate(handle); })};
    };
    // Deletion must never reach the library in either half of this test.
    EXPECT_CALL(lib, delete_cert(_)).Times(0);

    // The token's certificates were read and none has the handle.
    EXPECT_CALL(lib, enumerate_certs(&record.token, _, _)).Times(2).WillRepeatedly(Return(0));
    EXPECT_CALL(lib, find_cert_by_digest(&record.token, _, 20)).Times(2).WillRepeatedly(Return(nullptr));
    EXPECT_EQ(lookups(), std::vector<int>(2, KL_PC_CERTIFICATE_NOT_FOUND));
    // Both lookups must leave the OpenSSL error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ::testing::Mock::VerifyAndClearExpectations(&lib);

    // Reading them failed: the certificate may well be there.
    EXPECT_CALL(lib, enumerate_certs(&record.token, _, _)).Times(2).WillRepeatedly(failsWith(kDeviceError));
    EXPECT_CALL(lib, find_cert_by_digest(_, _, _)).Times(0);
    // When enumeration fails, the certificate may exist, so each call reports a device error
    // rather than not-found.
    EXPECT_EQ(lookups(), std::vector<int>(2, KL_PC_DEVICE_ERROR));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceObjectsTest, TokenGoneFromTheSlotIsNoCrash) {
    auto device = make();
    // The token is removed only after the device has been built.
    record.slot.token = nullptr;
    EXPECT_EQ(errorCodeOf([&] { device->enumerateKeys(""); }), KL_PC_DEVICE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { device->digest("a", 1, Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, true); }),
              KL_PC_DEVICE_NOT_FOUND);
    // model() answers an empty string, while serialNumber() throws.
    EXPECT_EQ(device->model(), "");
    EXPECT_EQ(errorCodeOf([&] { device->serialNumber(); }), KL_PC_DEVICE_NOT_FOUND);
    // No security officer is left logged in on a token that is gone.
    EXPECT_CALL(lib, login(_, _, _)).Times(0);
    // With no token, initPin must fail before any login, so no security officer is left logged in.
    EXPECT_EQ(errorCodeOf([&] { device->initPin("87654321", "12345678"); }), KL_PC_DEVICE_NOT_FOUND);
}

}  // namespace
