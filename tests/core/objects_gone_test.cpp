// Keys and certificates that another program deleted from the token while the
// core had them listed: the token's word on an object is final. A use of such
// a key fails and leaves the next call to read the token, which answers the
// key not found and lists what the token holds; a deletion of such an object
// succeeds.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Hex.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;
using Bytes = std::vector<unsigned char>;

class ObjectsGoneTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        login(first());
    }

    // Destroys the token object of the class and id, as another program does: on a session
    // of its own, over the module's own function list.
    void destroyElsewhere(CK_OBJECT_CLASS objectClass, const std::string& keyId) {
        const Bytes id = fromHex<Bytes>(keyId);
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        for (const auto& object : soft().objects(slot)) {
            const auto cls = object.attributes.find(CKA_CLASS);
            const auto objectId = object.attributes.find(CKA_ID);
            if (cls != object.attributes.end() && objectId != object.attributes.end() &&
                cls->second == Bytes(reinterpret_cast<const unsigned char*>(&objectClass),
                                     reinterpret_cast<const unsigned char*>(&objectClass + 1)) &&
                objectId->second == id)
                handle = object.handle;
        }
        ASSERT_NE(handle, CK_INVALID_HANDLE);
        void* module = dlopen(modulePath().c_str(), RTLD_NOW);
        ASSERT_NE(module, nullptr);
        auto getList =
            reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR funcs = nullptr;
        ASSERT_EQ(getList(&funcs), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(funcs->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        EXPECT_EQ(funcs->C_DestroyObject(session, handle), CKR_OK);
        funcs->C_CloseSession(session);
        dlclose(module);
    }

    bool listed(const std::string& keyId) {
        const std::vector<std::string> keys = first().enumerateKeys(slot, "");
        return std::find(keys.begin(), keys.end(), keyId) != keys.end();
    }
};

const std::string kHash =
    "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:"
    "1f:20";

// Every use of a key on the token: the first call after the other program's deletion
// fails, whether it reaches the key through the token library or through the GOST engine;
// the next one finds no such key, and the listing no longer holds it. (What the listing
// read of a key, its label and algorithm, is answered without the token until then.)
TEST_F(ObjectsGoneTest, AUseOfAKeyTheTokenNoLongerHoldsLeavesItNotFound) {
    struct Use {
        const char* name;
        std::function<void(const std::string& keyId, const std::string& handle)> call;
    };
    const DnList subject = {{{"rdn", "CN"}, {"value", "Gone"}}};
    const std::vector<Use> uses = {
        {"rawSign", [&](auto& keyId, auto&) { first().rawSign(slot, keyId, kHash, boost::none, {}); }},
        {"derive",
         [&](auto& keyId, auto&) {
             first().derive(slot, keyId, first().getPublicKeyValue(slot, keyId, {}),
                            "01:02:03:04:05:06:07:08");
         }},
        {"setKeyLabel", [&](auto& keyId, auto&) { first().setKeyLabel(slot, keyId, "renamed"); }},
        {"createPkcs10",
         [&](auto& keyId, auto&) {
             first().createPkcs10(slot, keyId, subject, {}, boost::none, B::HASH_TYPE_GOST3411_12_256, {},
                                  {});
         }},
        {"cmsDecrypt",
         [&](auto& keyId, auto& handle) {
             const std::string certificate = first().getCertificate(slot, handle);
             first().cmsDecrypt(slot, keyId,
                                first().cmsEncrypt(slot, "", {certificate}, "text", boost::none, {}));
         }},
        {"sign",
         [&](auto&, auto& handle) {
             first().sign(slot, handle, {}, "text", "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
         }},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        const std::string keyId = generate(first(), keyKinds[1]);
        const std::string handle = store(certify(keyId), 1);
        // The key is listed and has been used, so that its token key object is at hand.
        ASSERT_TRUE(listed(keyId));
        use.call(keyId, handle);

        destroyElsewhere(CKO_PRIVATE_KEY, keyId);
        EXPECT_NE(errorCodeOf([&] { use.call(keyId, handle); }), 0);
        EXPECT_EQ(errorCodeOf([&] { use.call(keyId, handle); }), KL_PC_KEY_NOT_FOUND);
        EXPECT_FALSE(listed(keyId));
    }
}

// A deletion of a key pair or a certificate that another program deleted in part or in
// whole succeeds, and deletes the rest.
TEST_F(ObjectsGoneTest, ADeletionOfWhatAnotherProgramDeletedSucceeds) {
    for (const CK_OBJECT_CLASS gone : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        SCOPED_TRACE(gone);
        const std::string keyId = generate(first(), keyKinds[1]);
        ASSERT_TRUE(listed(keyId));
        destroyElsewhere(gone, keyId);
        first().deleteKeyPair(slot, keyId);
        EXPECT_FALSE(listed(keyId));
        EXPECT_EQ(errorCodeOf([&] { first().deleteKeyPair(slot, keyId); }), KL_PC_KEY_NOT_FOUND);
    }

    const std::string keyId = generate(first(), keyKinds[1]);
    const std::string handle = store(certify(keyId), 1);
    ASSERT_EQ(first().enumerateCertificates(slot, 1), std::vector<std::string>{handle});
    destroyElsewhere(CKO_CERTIFICATE, keyId);
    first().deleteCertificate(slot, handle);
    EXPECT_TRUE(first().enumerateCertificates(slot, 1).empty());
    EXPECT_EQ(errorCodeOf([&] { first().deleteCertificate(slot, handle); }), KL_PC_CERTIFICATE_NOT_FOUND);
}

}  // namespace
}  // namespace coretest
