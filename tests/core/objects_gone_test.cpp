// Keys and certificates that another program deleted from the token while the
// core had them listed: the token's word on an object is final. A use of such
// a key fails and leaves the next call to read the token, which answers the
// key not found and lists what the token holds; a deletion of such an object
// succeeds.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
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

// A session whose login another program ended sees no private object, so an answer that
// an object is not there proves nothing by itself. Whichever token call of an operation
// the login ends at, the operation answers the lost login (9) or its work done: it never
// reports a deletion the token did not make, nor a listing without a key the token holds.
// The same call then works, the device logging in again with the PIN it remembers.
TEST_F(ObjectsGoneTest, AnOperationThatLosesTheLoginSaysSo) {
    const std::string kept = generate(first(), keyKinds[1]);
    const std::string keptPem = certify(kept);
    const std::string keptHandle = store(keptPem, 1);
    objtest::CertSpec spareSpec;
    spareSpec.serialHex = "02B3";
    const std::string sparePem = certify(kept, spareSpec);
    const auto certificateOnToken = [&](const std::string& pem) {
        const Bytes value = certificateDer(pem);
        const auto objects = soft().objects(slot);
        return std::any_of(objects.begin(), objects.end(), [&](const auto& object) {
            const auto found = object.attributes.find(CKA_VALUE);
            return found != object.attributes.end() && found->second == value;
        });
    };
    const auto spareOnToken = [&] { return certificateOnToken(sparePem); };
    // Certificates of the kept key that another program stored as private objects: one that
    // stays, and one that the sweep deletes.
    const auto storeForKept = [&](const std::string& pem) {
        return storePrivately(pem, 1, fromHex<Bytes>(kept));
    };
    objtest::CertSpec privateSpec;
    privateSpec.serialHex = "03C4";
    const std::string privateHandle = storeForKept(certify(kept, privateSpec));
    objtest::CertSpec privateSpareSpec;
    privateSpareSpec.serialHex = "04D5";
    const std::string privateSparePem = certify(kept, privateSpareSpec);
    const auto onToken = [&](CK_OBJECT_CLASS objectClass, const std::string& keyId) {
        const Bytes cls(reinterpret_cast<const unsigned char*>(&objectClass),
                        reinterpret_cast<const unsigned char*>(&objectClass + 1));
        const Bytes id = fromHex<Bytes>(keyId);
        const auto objects = soft().objects(slot);
        return std::any_of(objects.begin(), objects.end(), [&](const auto& object) {
            const auto objectClass = object.attributes.find(CKA_CLASS);
            const auto objectId = object.attributes.find(CKA_ID);
            return objectClass != object.attributes.end() && objectClass->second == cls &&
                   objectId != object.attributes.end() && objectId->second == id;
        });
    };
    // Each case gets what it works on, runs, and checks what the token holds after it.
    struct Case {
        const char* name;
        std::function<std::string()> prepare;
        std::function<void(const std::string&)> run;
        std::function<void(const std::string&, bool done)> check;
    };
    const std::vector<Case> cases = {
        {"deleteKeyPair", [&] { return generate(first(), keyKinds[1]); },
         [&](const std::string& keyId) { first().deleteKeyPair(slot, keyId); },
         [&](const std::string& keyId, bool done) {
             EXPECT_EQ(onToken(CKO_PRIVATE_KEY, keyId), !done);
             if (done) {
                 EXPECT_FALSE(onToken(CKO_PUBLIC_KEY, keyId));
             }
         }},
        {"deleteCertificate", [&] { return store(sparePem, 1); },
         [&](const std::string& handle) { first().deleteCertificate(slot, handle); },
         [&](const std::string&, bool done) { EXPECT_EQ(spareOnToken(), !done); }},
        {"setKeyLabel", [&] { return kept; },
         [&](const std::string& keyId) { first().setKeyLabel(slot, keyId, "renamed"); }, nullptr},
        {"enumerateKeys", [&] { return kept; },
         [&](const std::string& keyId) {
             const std::vector<std::string> keys = first().enumerateKeys(slot, "");
             EXPECT_NE(std::find(keys.begin(), keys.end(), keyId), keys.end());
         },
         nullptr},
        {"rawSign", [&] { return kept; },
         [&](const std::string& keyId) { first().rawSign(slot, keyId, kHash, boost::none, {}); }, nullptr},
        {"sign", [&] { return keptHandle; },
         [&](const std::string& handle) {
             first().sign(slot, handle, {}, "text", "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         nullptr},
        // A session without its login sees no private certificate: an operation that reads the
        // token's certificates and loses the login answers so, not that the certificate is not
        // there, and a listing that answers lists them all.
        {"enumerateCertificates", [&] { return privateHandle; },
         [&](const std::string& handle) {
             const std::vector<std::string> listed = first().enumerateCertificates(slot, 1);
             EXPECT_NE(std::find(listed.begin(), listed.end(), handle), listed.end());
             EXPECT_NE(std::find(listed.begin(), listed.end(), keptHandle), listed.end());
         },
         nullptr},
        {"deleteCertificate private", [&] { return storeForKept(privateSparePem); },
         [&](const std::string& handle) { first().deleteCertificate(slot, handle); },
         [&](const std::string&, bool done) { EXPECT_EQ(certificateOnToken(privateSparePem), !done); }},
        {"sign private", [&] { return privateHandle; },
         [&](const std::string& handle) {
             first().sign(slot, handle, {}, "text", "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         nullptr},
        {"parseCertificate private", [&] { return privateHandle; },
         [&](const std::string& handle) { first().parseCertificate(slot, handle); }, nullptr},
        {"getCertificate private", [&] { return privateHandle; },
         [&](const std::string& handle) { EXPECT_FALSE(first().getCertificate(slot, handle).empty()); },
         nullptr},
        {"getCertificateInfo serial number private", [&] { return privateHandle; },
         [&](const std::string& handle) {
             EXPECT_EQ(
                 (first().getCertificateInfo<CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER>(slot, handle)),
                 "03:C4");
         },
         nullptr},
        {"getKeyByCertificate private", [&] { return privateHandle; },
         [&](const std::string& handle) { EXPECT_EQ(first().getKeyByCertificate(slot, handle), kept); },
         nullptr},
    };
    // Logged in afresh: the caches are read from the token again. A login lost at the last
    // call of a run that succeeded is told to the next call.
    const auto freshLogin = [&] {
        if (errorCodeOf([&] { first().logout(slot); }) == KL_PC_SESSION_INVALID) first().logout(slot);
        login(first());
    };
    for (const Case& c : cases) {
        freshLogin();
        std::string subject = c.prepare();
        freshLogin();
        std::map<std::string, unsigned> before;
        std::vector<std::pair<std::string, unsigned>> steps;
        for (const auto& call : tokenCalls([&] { c.run(subject); }))
            steps.emplace_back(call.function, before[call.function]++);
        for (const auto& [function, skip] : steps) {
            SCOPED_TRACE(std::string(c.name) + ": " + function + " skip=" + std::to_string(skip));
            freshLogin();
            subject = c.prepare();
            freshLogin();
            soft().addLogoutFault(function, 1, skip);
            const int code = errorCodeOf([&] { c.run(subject); });
            soft().clearFaults();
            if (c.check) c.check(subject, code == 0);
            if (code != 0) {
                EXPECT_EQ(code, KL_PC_SESSION_INVALID);
                EXPECT_EQ(errorCodeOf([&] { c.run(subject); }), 0);
                if (c.check) c.check(subject, true);
            }
        }
    }
}

}  // namespace
}  // namespace coretest
