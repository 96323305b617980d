// Certificate objects: storing with the system's template, the cache with
// SHA-1 fingerprints, lookups and deletion.

#include "gost_support.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <kl/openssl_ptr.h>

#include <algorithm>
#include <map>

namespace {

using namespace p11test;
using softtoken::testing::boolAttr;
using softtoken::testing::bytesAttr;
using softtoken::testing::ulongAttr;

// A self-signed P-256 certificate with this common name.
Openssl::Ptr<X509> makeCert(const char* cn) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Openssl::Ptr<X509> x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), key, EVP_sha256());
    EVP_PKEY_free(key);
    return x;
}

Bytes der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The same certificate with its outer length in a longer form than it needs
// (one more length byte, a leading zero): valid BER that the parser accepts,
// and that OpenSSL encodes otherwise.
Bytes longForm(const Bytes& der) {
    Bytes out(der.size() + 1);
    out[0] = der[0];
    out[1] = static_cast<unsigned char>(der[1] + 1);
    std::copy(der.begin() + 2, der.end(), out.begin() + 3);
    return out;
}

softtoken::testing::Attributes certObject(const Bytes& value, bool privateObject) {
    return {ulongAttr(CKA_CLASS, CKO_CERTIFICATE),
            ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
            boolAttr(CKA_TOKEN, true),
            boolAttr(CKA_PRIVATE, privateObject),
            bytesAttr(CKA_ID, {7}),
            bytesAttr(CKA_VALUE, value)};
}

class CertTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        pickTokenSlot(false);
    }

    // A public and a private certificate, stored as another program stores them.
    void storePublicAndPrivate() {
        Openssl::Ptr<X509> shown = makeCert("public"), kept = makeCert("private");
        soft().addObject(id_, certObject(der(shown.get()), false));
        soft().addObject(id_, certObject(der(kept.get()), true));
    }

    // How many certificates a listing gives, or -1 when it fails.
    int listed() {
        PKCS11_CERT* certs = nullptr;
        unsigned n = 0;
        return PKCS11_enumerate_certs(slot_->token, &certs, &n) == 0 ? static_cast<int>(n) : -1;
    }
};

TEST_F(CertTest, StoringWritesTheTemplateAndReadsTheObjectBack) {
    struct Case {
        const char* label;
        Bytes id;
    };
    const Case cases[] = {{"Kalvern Plugin", {1, 2, 3}}, {nullptr, {}}};
    soft().enableCallLog();
    for (const Case& c : cases) {
        Openssl::Ptr<X509> x = makeCert(c.label != nullptr ? "labelled" : "bare");
        PKCS11_CERT* cert = nullptr;
        ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), const_cast<char*>(c.label),
                                           const_cast<unsigned char*>(c.id.data()), c.id.size(), 2, &cert),
                  0);
        ASSERT_NE(cert, nullptr);
        auto attrs = dump(PRIVCERT(cert)->object);
        EXPECT_EQ(attrs[CKA_VALUE], der(x.get()));
        EXPECT_EQ(attrs[CKA_TRUSTED], Bytes{0});
        // The template as the token received it, in order.
        auto created = calls("C_CreateObject");
        ASSERT_FALSE(created.empty());
        std::vector<CK_ATTRIBUTE_TYPE> types;
        for (auto& a : created.back().tmpl) types.push_back(a.type);
        std::vector<CK_ATTRIBUTE_TYPE> expected = {
            CKA_CLASS,   CKA_TOKEN, CKA_TRUSTED, CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY,
            CKA_SUBJECT, CKA_VALUE};
        if (c.label != nullptr) expected.push_back(CKA_LABEL);
        if (!c.id.empty()) expected.push_back(CKA_ID);
        EXPECT_EQ(types, expected);
        EXPECT_EQ(cert->category, 2);
        EXPECT_EQ(X509_cmp(cert->x509, x.get()), 0);
        unsigned char sha1[20];
        unsigned int n = 0;
        X509_digest(x.get(), EVP_sha1(), sha1, &n);
        EXPECT_EQ(Bytes(cert->digest, cert->digest + cert->digest_len), Bytes(sha1, sha1 + 20));
        EXPECT_EQ(Bytes(cert->id, cert->id + cert->id_len), c.id);
        if (c.label != nullptr) {
            EXPECT_STREQ(cert->label, c.label);
        }
    }
    // Started by the stores, the cache answers without searching the token.
    soft().clearCallLog();
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(calls("C_FindObjectsInit").empty());
}

TEST_F(CertTest, UnreadableObjectsAreLeftOutAndMissingFieldsGetDefaults) {
    Openssl::Ptr<X509> x = makeCert("provisioned");
    soft().addObject(id_, {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                           boolAttr(CKA_TOKEN, true), bytesAttr(CKA_VALUE, {0x30, 0x03, 0x02, 0x01, 0x01})});
    soft().addObject(id_, {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                           boolAttr(CKA_TOKEN, true), bytesAttr(CKA_VALUE, der(x.get()))});
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(certs[0].category, 0xFFFF);
    EXPECT_EQ(certs[0].id_len, 0u);
    EXPECT_EQ(certs[0].label, nullptr);
}

// A certificate attribute the device failed to read fails the listing, so
// that no certificate is cached without what it has, and the next listing
// reads the token again. One the object does not give (absent, secret)
// leaves its field empty, or the object out when it is the value; an object
// the token no longer holds (another program deleted it after the search) is
// left out.
TEST_F(CertTest, AttributeReadsTheDeviceFailedFailTheListing) {
    Openssl::Ptr<X509> x = makeCert("read");
    unsigned char id[] = {7};
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), const_cast<char*>("label"), id, 1, 1, nullptr),
              0);
    const auto list = [&](PKCS11_CERT** certs, unsigned* n) {
        EXPECT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the cache
        return PKCS11_enumerate_certs(slot_->token, certs, n);
    };
    for (const CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE, CKA_ID, CKA_CERTIFICATE_CATEGORY}) {
        SCOPED_TRACE(type);
        PKCS11_CERT* certs = nullptr;
        unsigned n = 0;
        failAttributeReadOnce(type, "0x30");  // CKR_DEVICE_ERROR
        EXPECT_EQ(list(&certs, &n), -1);
        EXPECT_QUEUED("func(26)", static_cast<int>(CKR_DEVICE_ERROR));
        EXPECT_EQ(PRIVTOKEN(slot_->token)->ncerts, -1);
        ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(certs[0].label, "label");
        EXPECT_EQ(Bytes(certs[0].id, certs[0].id + certs[0].id_len), Bytes{7});
        EXPECT_EQ(certs[0].category, 1);

        failAttributeReadOnce(type, "0x82");  // CKR_OBJECT_HANDLE_INVALID
        ASSERT_EQ(list(&certs, &n), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(n, 0u);

        failAttributeReadOnce(type, "0x11");  // CKR_ATTRIBUTE_SENSITIVE
        ASSERT_EQ(list(&certs, &n), 0);
        EXPECT_FALSE(takeError().present);
        if (type == CKA_VALUE) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(certs[0].label == nullptr, type == CKA_LABEL);
        EXPECT_EQ(certs[0].id_len == 0, type == CKA_ID);
        EXPECT_EQ(certs[0].category == 0xFFFF, type == CKA_CERTIFICATE_CATEGORY);
    }
}

TEST_F(CertTest, LongestLabelIsKeptAndALongerOneLeftOut) {
    for (size_t len : {255u, 256u}) {
        SCOPED_TRACE(len);
        std::string label(len, 'C');
        Openssl::Ptr<X509> x = makeCert("long label");
        ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), &label[0], nullptr, 0, 0, nullptr), 0);
    }
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // read back from the token
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(n, 2u);
    std::vector<std::string> labels;
    for (unsigned i = 0; i < n; ++i) labels.push_back(certs[i].label != nullptr ? certs[i].label : "(none)");
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"(none)", std::string(255, 'C')}));
}

TEST_F(CertTest, LookupsByFingerprintPrefixAndByIdAndSubject) {
    Openssl::Ptr<X509> a = makeCert("first"), b = makeCert("second");
    unsigned char idA[] = {0xA}, idB[] = {0xB};
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, a.get(), nullptr, idA, 1, 0, nullptr), 0);
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, b.get(), nullptr, idB, 1, 0, nullptr), 0);
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // the lookups below load a fresh cache

    unsigned char sha1[20];
    unsigned int len = 0;
    X509_digest(b.get(), EVP_sha1(), sha1, &len);
    PKCS11_CERT* found = PKCS11_find_cert_by_digest(slot_->token, sha1, 4);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(X509_cmp(found->x509, b.get()), 0);
    sha1[19] ^= 1;
    EXPECT_EQ(PKCS11_find_cert_by_digest(slot_->token, sha1, 20), nullptr);

    char* subject = X509_NAME_oneline(X509_get_subject_name(a.get()), nullptr, 0);
    auto* s = reinterpret_cast<unsigned char*>(subject);
    int slen = static_cast<int>(strlen(subject));
    found = PKCS11_find_cert_by_id_and_subject(slot_->token, idA, 1, s, slen);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(X509_cmp(found->x509, a.get()), 0);
    EXPECT_EQ(PKCS11_find_cert_by_id_and_subject(slot_->token, idB, 1, s, slen), nullptr);
    EXPECT_EQ(PKCS11_find_cert_by_id_and_subject(slot_->token, idA, 1, s, slen - 1), nullptr);
    OPENSSL_free(subject);
    EXPECT_FALSE(takeError().present);
}

TEST_F(CertTest, DeletingADuplicateRemovesTheLaterCopy) {
    Openssl::Ptr<X509> x = makeCert("twice");
    PKCS11_CERT *first = nullptr, *second = nullptr;
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), nullptr, nullptr, 0, 0, &first), 0);
    CK_OBJECT_HANDLE firstObject = PRIVCERT(first)->object;
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), nullptr, nullptr, 0, 0, &second), 0);
    CK_OBJECT_HANDLE secondObject = PRIVCERT(second)->object;

    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(PKCS11_delete_cert(&certs[0]), 0);
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(PRIVCERT(&certs[0])->object, firstObject);
    EXPECT_TRUE(dump(secondObject).empty());
    EXPECT_FALSE(dump(firstObject).empty());

    ASSERT_EQ(PKCS11_delete_cert(&certs[0]), 0);
    // A record whose fingerprint is not in the cache.
    unsigned char digest[20] = {};
    PKCS11_cert_private priv = {slot_->token, firstObject, nullptr, 0};
    PKCS11_CERT absent = {};
    absent.digest = digest;
    absent.digest_len = sizeof digest;
    absent._private = &priv;
    EXPECT_EQ(PKCS11_delete_cert(&absent), -1);
    EXPECT_QUEUED("func(27)", PKCS11_CERT_NOT_FOUND);
}

// The token's word on a certificate is final: one another program deleted
// counts as deleted, and leaves the cache.
TEST_F(CertTest, ACertificateAnotherProgramDeletedCountsAsDeleted) {
    Openssl::Ptr<X509> x = makeCert("deleted elsewhere");
    PKCS11_CERT* cert = nullptr;
    ASSERT_EQ(PKCS11_store_certificate(slot_->token, x.get(), nullptr, nullptr, 0, 0, &cert), 0);
    destroyElsewhere(PRIVCERT(cert)->object);
    EXPECT_EQ(PKCS11_delete_cert(cert), 0);
    EXPECT_FALSE(takeError().present);
    PKCS11_CERT* certs = nullptr;
    unsigned n = 9;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    EXPECT_EQ(n, 0u);
}

// A certificate counts as deleted only when the token proves it gone: not
// when the token answers that it holds no such object while a search still
// finds it (also when it holds the certificate in another encoding than
// OpenSSL's), nor when the login ended and took a private certificate out of
// sight. The deletion then fails, the certificate stays listed, and the next
// deletion deletes it.
TEST_F(CertTest, ADeletionCountsACertificateDeletedOnlyWhenTheTokenProvesItGone) {
    Openssl::Ptr<X509> x = makeCert("kept");
    struct Case {
        const char* name;
        bool privateObject;
        Bytes value;
        CK_RV destroyAnswer;  // the C_DestroyObject answer played, or 0: the login ends there
        int reason;
    };
    const Case cases[] = {
        {"held", false, der(x.get()), CKR_OBJECT_HANDLE_INVALID, static_cast<int>(CKR_OBJECT_HANDLE_INVALID)},
        {"held in a longer form", false, longForm(der(x.get())), CKR_OBJECT_HANDLE_INVALID,
         static_cast<int>(CKR_OBJECT_HANDLE_INVALID)},
        {"out of sight", true, der(x.get()), 0, PKCS11_LOGIN_LOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto onToken = [&] {
            unsigned count = 0;
            for (const auto& object : soft().objects(id_))
                count += object.attributes.at(CKA_VALUE) == c.value;
            return count;
        };
        soft().addObject(id_, certObject(c.value, c.privateObject));
        PKCS11_CERT* certs = nullptr;
        unsigned n = 0;
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
        ASSERT_EQ(n, 1u);
        if (c.destroyAnswer != 0)
            soft().addFault("C_DestroyObject", c.destroyAnswer, std::nullopt, std::nullopt, 1);
        else
            soft().addLogoutFault("C_DestroyObject");
        EXPECT_EQ(PKCS11_delete_cert(&certs[0]), -1);
        EXPECT_QUEUED("func(27)", c.reason);
        EXPECT_EQ(onToken(), 1u);

        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(PKCS11_delete_cert(&certs[0]), 0);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(onToken(), 0u);
    }
}

// A session whose login ended sees no private certificate: a listing under a
// login that ends at any of its calls fails with the lost login, whether or
// not it met an object it could no longer read, and caches nothing. Logged
// out, the listing holds the public certificates only; logged in again, it
// holds both.
TEST_F(CertTest, AListingThatLosesTheLoginFails) {
    storePublicAndPrivate();
    const auto list = [&] { return listed(); };
    EXPECT_EQ(list(), 1);
    expectEachLostLoginFailsTheListing(list, 2, "PKCS11_enum_certs",
                                       [&] { EXPECT_EQ(PRIVTOKEN(slot_->token)->ncerts, -1); });
    // Ended before the listing began.
    ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
    soft().dropLogins(id_);
    EXPECT_EQ(list(), -1);
    EXPECT_QUEUED("PKCS11_enum_certs", PKCS11_LOGIN_LOST);
}

// A session the token no longer knows (its token was out and is back, which
// ended every session of the process) is not kept failing: the call that
// finds it answers what the token did (a lost login, under the user's login),
// or does its work on a fresh session, and the next calls work again, logged
// out with the public certificate and logged in with both.
TEST_F(CertTest, ASessionTheTokenNoLongerKnowsIsReplaced) {
    storePublicAndPrivate();
    soft().control({"snapshot", "save", "in"});
    // A listing that reads the token, not the cache.
    const auto readAgain = [&] {
        PKCS11_reread_objects(slot_->token);
        return listed();
    };
    const struct {
        const char* name;
        bool loggedIn;  // before the token is out and back
        std::function<int()> call;
        int result;
        int reason;        // queued by it; 0: none
        bool publicAfter;  // the next listing, without a login, lists the public certificate
    } cases[] = {
        {"a logged-out listing", false, readAgain, -1, static_cast<int>(CKR_SESSION_HANDLE_INVALID), true},
        // Until the session check finds the session gone and logs the slot out.
        {"a listing under the login", true, readAgain, -1, PKCS11_LOGIN_LOST, false},
        {"the session check", true, [&] { return PKCS11_check_session(slot_); }, -1,
         static_cast<int>(CKR_SESSION_HANDLE_INVALID), true},
        {"a logout", true, [&] { return PKCS11_logout(slot_); }, 0, 0, true},
        {"a login", false, [&] { return PKCS11_login(slot_, 0, kUserPin); }, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enumerate();
        pickTokenSlot(c.loggedIn);
        ASSERT_EQ(listed(), c.loggedIn ? 2 : 1);
        soft().control({"snapshot", "restore", "in"});
        EXPECT_EQ(c.call(), c.result);
        const p11test::QueuedError queued = takeError();
        EXPECT_EQ(queued.present, c.reason != 0);
        if (c.reason != 0) {
            EXPECT_EQ(queued.reason, c.reason);
        }
        if (c.publicAfter) {
            EXPECT_EQ(PRIVSLOT(slot_)->loggedIn, 0);
            EXPECT_EQ(listed(), 1);
        }
        if (c.reason == PKCS11_LOGIN_LOST) {
            // A lost login is followed by the session check, which ends the session.
            EXPECT_EQ(PKCS11_check_session(slot_), -1);
            takeError();
            EXPECT_EQ(PRIVSLOT(slot_)->loggedIn, 0);
        }
        if (PRIVSLOT(slot_)->loggedIn == 0) {
            ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        } else {
            // The login stands on the fresh session.
            ASSERT_EQ(processLoginState(id_), CKS_RW_USER_FUNCTIONS);
        }
        EXPECT_EQ(listed(), 2);
        EXPECT_FALSE(takeError().present);
    }
}

// A record released without closing the process's sessions (the token failed
// the close, or its presence could not be read) leaves a login no record
// tracks: the slot's next record to open a session ends it first, so that a
// record that holds no login never lists a private certificate.
TEST_F(CertTest, ARecordReleasedWithoutItsCloseLeavesNoLoginToTheNext) {
    storePublicAndPrivate();
    const auto failOnce = [&](const char* function, unsigned times = 1) {
        soft().addFault(function, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, times);
    };
    const struct {
        const char* name;
        std::function<void()> fail;  // at the release
        int firstListing;            // of the next record
        int recordsBetween;          // released in between without a session
    } cases[] = {
        {"the close failed", [&] { failOnce("C_CloseAllSessions"); }, 1, 0},
        {"the slot information failed", [&] { failOnce("C_GetSlotInfo"); }, 1, 0},
        // The next record's end fails too: its call fails, and its next call ends it.
        {"the close failed twice", [&] { failOnce("C_CloseAllSessions", 2); }, -1, 0},
        // A record that never opened a session passes the mark on.
        {"a record between", [&] { failOnce("C_CloseAllSessions"); }, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enumerate();
        pickTokenSlot(true);
        ASSERT_EQ(listed(), 2);
        c.fail();
        releaseSlots();
        // The login lives on in the session the release left.
        EXPECT_EQ(processLoginState(id_), CKS_RW_USER_FUNCTIONS);
        for (int i = 0; i < c.recordsBetween; ++i) enumerate();
        enumerate();
        pickTokenSlot(false);
        EXPECT_EQ(listed(), c.firstListing);
        if (c.firstListing < 0) {
            EXPECT_QUEUED("PKCS11_open_session", static_cast<int>(CKR_DEVICE_ERROR));
        }
        soft().clearFaults();
        EXPECT_EQ(listed(), 1);
        EXPECT_EQ(processLoginState(id_), CKS_RW_PUBLIC_SESSION);
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        EXPECT_EQ(listed(), 2);
        ASSERT_EQ(PKCS11_logout(slot_), 0);
    }
}

// The officer's login never outlives his PIN step, whatever the token answers
// at its ends: a logged-out listing then lists the public certificates (it
// must not take the officer's session for a user login that was lost), the
// token holds no login of this process, a wrong officer's PIN is refused, and
// the user logs in without a retry spent. Where the token fails both the
// logout and the sessions' close, the officer's login stays until the next
// call that needs the session, which ends it first.
TEST_F(CertTest, AnOfficerStepTheTokenFailsLeavesNoLoginBehind) {
    storePublicAndPrivate();
    const auto logoutFails = [&] {
        soft().addFault("C_Logout", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
    };
    struct Case {
        const char* name;
        std::function<void()> fail;
        int login;        // what the officer's login answers
        int logout;       // what his logout answers, after a login that stood
        CK_STATE before;  // the process's login at the token before the next call
    };
    const Case cases[] = {
        {"logout not made", logoutFails, 0, 0, CKS_RW_PUBLIC_SESSION},
        {"logout made, its answer lost", [&] { soft().addActingFault("C_Logout", CKR_DEVICE_ERROR); }, 0, 0,
         CKS_RW_PUBLIC_SESSION},
        {"login made, its answer lost", [&] { soft().addActingFault("C_Login", CKR_DEVICE_ERROR); }, -1, 0,
         CKS_RW_PUBLIC_SESSION},
        // The user's login the token made without a word: the officer's login ends it.
        {"a user login made before, its answer lost",
         [&] {
             soft().addActingFault("C_Login", CKR_DEVICE_ERROR);
             EXPECT_EQ(PKCS11_login(slot_, 0, kUserPin), -1);
             EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_DEVICE_ERROR));
         },
         0, 0, CKS_RW_PUBLIC_SESSION},
        // A session of the process the slot lost track of (its opening answer
        // lost) keeps no login alive.
        {"a session lost track of, logout not made",
         [&] {
             leaveSession(id_);
             logoutFails();
         },
         0, 0, CKS_RW_PUBLIC_SESSION},
        {"a session lost track of, logout made, its answer lost",
         [&] {
             leaveSession(id_);
             soft().addActingFault("C_Logout", CKR_DEVICE_ERROR);
         },
         0, 0, CKS_RW_PUBLIC_SESSION},
        {"a session lost track of, login made, its answer lost",
         [&] {
             leaveSession(id_);
             soft().addActingFault("C_Login", CKR_DEVICE_ERROR);
         },
         -1, 0, CKS_RW_PUBLIC_SESSION},
        // The session the token closed without a word is replaced at the next call.
        {"logout failed, its close made and its answer lost",
         [&] {
             logoutFails();
             soft().addActingFault("C_CloseAllSessions", CKR_DEVICE_ERROR);
         },
         0, -1, CKS_RW_PUBLIC_SESSION},
        // The login left is ended before the next call uses the session.
        {"logout and close both failed",
         [&] {
             logoutFails();
             soft().addFault("C_CloseAllSessions", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
         },
         0, -1, CKS_RW_SO_FUNCTIONS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed(), 1);
        c.fail();
        EXPECT_EQ(PKCS11_login(slot_, 1, kSoPin), c.login);
        if (c.login == 0) {
            EXPECT_EQ(PKCS11_init_pin(slot_->token, kUserPin), 0);
            EXPECT_EQ(PKCS11_logout(slot_), c.logout);
        }
        if (c.login != 0) EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_DEVICE_ERROR));
        if (c.logout != 0) EXPECT_QUEUED("PKCS11_logout", static_cast<int>(CKR_DEVICE_ERROR));
        soft().clearFaults();
        EXPECT_EQ(processLoginState(id_), c.before);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(listed(), 1);
        EXPECT_FALSE(takeError().present);
        EXPECT_EQ(processLoginState(id_), CKS_RW_PUBLIC_SESSION);
        // A wrong officer's PIN is refused with a retry spent, the right one
        // takes it back.
        EXPECT_EQ(PKCS11_login(slot_, 1, "00000000"), -1);
        EXPECT_QUEUED("PKCS11_login", static_cast<int>(CKR_PIN_INCORRECT));
        EXPECT_EQ(soft().token(id_)["soleft"], "9");
        ASSERT_EQ(PKCS11_login(slot_, 1, kSoPin), 0);
        ASSERT_EQ(PKCS11_logout(slot_), 0);
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        EXPECT_EQ(listed(), 2);
        ASSERT_EQ(PKCS11_logout(slot_), 0);
        EXPECT_EQ(soft().token(id_)["userleft"], "10");
        EXPECT_EQ(soft().token(id_)["soleft"], "10");
    }
}

// A certificate the token stored or deleted whose answer was lost on the way
// back (an acting fault) fails, and the next listing reads the token.
TEST_F(CertTest, AChangeWhoseAnswerWasLostIsReadFromTheToken) {
    Openssl::Ptr<X509> x = makeCert("lost answer");
    PKCS11_CERT* certs = nullptr;
    unsigned n = 9;
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(n, 0u);
    soft().addActingFault("C_CreateObject", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_store_certificate(slot_->token, x.get(), nullptr, nullptr, 0, 0, nullptr), -1);
    EXPECT_QUEUED("PKCS11_store_certificate", static_cast<int>(CKR_DEVICE_ERROR));
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(der(certs[0].x509), der(x.get()));

    soft().addActingFault("C_DestroyObject", CKR_DEVICE_ERROR);
    EXPECT_EQ(PKCS11_delete_cert(&certs[0]), -1);
    EXPECT_QUEUED("func(27)", static_cast<int>(CKR_DEVICE_ERROR));
    ASSERT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(CertTest, TokenRefusalsAreQueued) {
    Openssl::Ptr<X509> x = makeCert("refused");
    soft().addFault("C_CreateObject", CKR_DEVICE_MEMORY);
    EXPECT_EQ(PKCS11_store_certificate(slot_->token, x.get(), nullptr, nullptr, 0, 0, nullptr), -1);
    EXPECT_QUEUED("PKCS11_store_certificate", static_cast<int>(CKR_DEVICE_MEMORY));
    soft().addFault("C_FindObjectsInit", CKR_DEVICE_ERROR);
    PKCS11_CERT* certs = nullptr;
    unsigned n = 0;
    EXPECT_EQ(PKCS11_enumerate_certs(slot_->token, &certs, &n), -1);
    EXPECT_QUEUED("PKCS11_enum_certs", static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_EQ(PRIVTOKEN(slot_->token)->ncerts, -1);
}

}  // namespace
