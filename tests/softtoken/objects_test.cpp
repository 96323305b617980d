// Objects: private-object visibility, attribute reads and writes, certificates
// and session objects.
#include "token_test_util.h"

using namespace sttest;
using softtoken::testing::boolAttr;
using softtoken::testing::bytesAttr;
using softtoken::testing::textAttr;
using softtoken::testing::ulongAttr;

namespace {

// Each test starts from two token objects in slot 0 made through soft().addObject rather than
// C_CreateObject, so they exist before any session or login: a public X.509 certificate and a
// private data object.
class ObjectsTest : public TokenTest {
protected:
    // Handles of the two preset objects; find() results and attribute reads are compared against
    // them.
    CK_OBJECT_HANDLE cert = 0, secret = 0;
    void SetUp() override {
        TokenTest::SetUp();
        // The label "cert" is four bytes, which is the length the attribute-read cases expect.
        cert = soft().addObject(0, {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), boolAttr(CKA_TOKEN, true),
                                    boolAttr(CKA_PRIVATE, false), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                                    textAttr(CKA_LABEL, "cert"), bytesAttr(CKA_VALUE, {0x30, 0x00})});
        // CKA_PRIVATE true is what keeps this object out of reach until the normal user logs in.
        secret = soft().addObject(0, {ulongAttr(CKA_CLASS, CKO_DATA), boolAttr(CKA_TOKEN, true),
                                      boolAttr(CKA_PRIVATE, true), textAttr(CKA_LABEL, "secret")});
    }
};

TEST_F(ObjectsTest, PrivateObjectsHiddenUntilUserLogin) {
    CK_SESSION_HANDLE s = open();
    // Before any login, an empty template matches only the public certificate.
    EXPECT_EQ(find(s, {}), std::vector<CK_OBJECT_HANDLE>{cert});
    CK_RV rv;
    // Passing rv makes attr() store the code instead of expecting CKR_OK; a hidden object answers
    // as if its handle did not exist.
    attr(s, secret, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    // Destroying gets the same answer, so the object survives and is still found after login.
    EXPECT_EQ(f->C_DestroyObject(s, secret), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    EXPECT_EQ(find(s, {}), (std::vector<CK_OBJECT_HANDLE>{cert, secret}));  // creation order
    // The security officer is not the user.
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    // After the user logs out, the security officer logs in with a different PIN and again sees
    // only the public object.
    ASSERT_EQ(login(s, "87654321", CKU_SO), CKR_OK);
    EXPECT_EQ(find(s, {}), std::vector<CK_OBJECT_HANDLE>{cert});
}

TEST_F(ObjectsTest, AttributeReads) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    auto keys = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    // One byte is shorter than the four-byte label, which provokes CKR_BUFFER_TOO_SMALL.
    unsigned char small[1];
    struct Case {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        void* buffer;
        CK_ULONG length;
        CK_RV rv;
        // The ulValueLen the module must leave behind; CK_UNAVAILABLE_INFORMATION where it reports
        // no length.
        CK_ULONG lengthAfter;
    } cases[] = {
        {cert, CKA_LABEL, nullptr, 0, CKR_OK, 4},  // length query
        {cert, CKA_LABEL, small, 1, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {cert, CKA_MODULUS, nullptr, 0, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {keys.second, CKA_VALUE, nullptr, 0, CKR_ATTRIBUTE_SENSITIVE, CK_UNAVAILABLE_INFORMATION},
        {keys.first, CKA_VALUE, nullptr, 0, CKR_OK, 64},
        {keys.second, CKA_KEY_TYPE, nullptr, 0, CKR_OK, sizeof(CK_ULONG)},
        {keys.second, CKA_GOSTR3411_PARAMS, nullptr, 0, CKR_OK, kHash94.size()},  // default digest parameters
    };
    for (const auto& c : cases) {
        CK_ATTRIBUTE a{c.type, c.buffer, c.length};
        // Printing the attribute type in hex identifies the failing case.
        EXPECT_EQ(f->C_GetAttributeValue(s, c.object, &a, 1), c.rv) << std::hex << c.type;
        EXPECT_EQ(a.ulValueLen, c.lengthAfter) << std::hex << c.type;
    }
    // gostPair's private template sets neither attribute, so these are the module's own values for
    // a generated private key.
    EXPECT_EQ(attr(s, keys.second, CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(attr(s, keys.second, CKA_EXTRACTABLE), Bytes{CK_FALSE});
}

// The secret parts of private keys answer CKR_ATTRIBUTE_SENSITIVE with an
// unavailable length; the other attributes of the same template are still
// answered, and parts a key type does not have are invalid types.
TEST_F(ObjectsTest, SensitivePartsOfPrivateKeys) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    auto gost = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    // A 1024-bit key gives a 128-byte modulus, the length expected for CKA_MODULUS below.
    auto rsa = rsaPair(s, 1024);
    // kNone marks a part that must come back with no length; kUlong is the size of CK_ULONG-valued
    // attributes such as CKA_KEY_TYPE.
    constexpr CK_ULONG kNone = CK_UNAVAILABLE_INFORMATION, kUlong = sizeof(CK_ULONG);
    struct Part {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG lengthAfter;
    };
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        std::vector<Part> parts;
        // Code expected from one call over the whole template; readable parts still get their
        // lengths alongside it.
        CK_RV rv;
    } cases[] = {
        {"RSA",
         rsa.second,
         {{CKA_KEY_TYPE, kUlong},
          {CKA_PRIVATE_EXPONENT, kNone},
          {CKA_MODULUS, 128},
          {CKA_PRIME_1, kNone},
          {CKA_PRIME_2, kNone},
          {CKA_EXPONENT_1, kNone},
          {CKA_EXPONENT_2, kNone},
          {CKA_COEFFICIENT, kNone},
          {CKA_PUBLIC_EXPONENT, 3}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"GOST",
         gost.second,
         {{CKA_VALUE, kNone}, {CKA_GOSTR3410_PARAMS, kParamA.size()}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"RSA without a value", rsa.second, {{CKA_VALUE, kNone}, {CKA_SIGN, 1}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"GOST without primes", gost.second, {{CKA_PRIME_1, kNone}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"public RSA", rsa.first, {{CKA_PRIVATE_EXPONENT, kNone}}, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every attribute offers room, so readable ones are filled in.
        std::vector<Bytes> room(c.parts.size(), Bytes(256, 0xAA));
        std::vector<CK_ATTRIBUTE> tmpl;
        for (size_t i = 0; i < c.parts.size(); ++i)
            tmpl.push_back({c.parts[i].type, room[i].data(), room[i].size()});
        EXPECT_EQ(f->C_GetAttributeValue(s, c.key, tmpl.data(), tmpl.size()), c.rv);
        for (size_t i = 0; i < c.parts.size(); ++i) {
            SCOPED_TRACE(c.parts[i].type);
            EXPECT_EQ(tmpl[i].ulValueLen, c.parts[i].lengthAfter);
            // A part with no length must leave its buffer untouched.
            if (tmpl[i].ulValueLen == kNone) {
                EXPECT_EQ(room[i], Bytes(256, 0xAA));  // nothing written
            }
        }
        // Asked alone, with a length query, each sensitive part answers the same.
        for (const auto& part : c.parts) {
            // Parts that were readable are not asked again.
            if (part.lengthAfter != kNone) continue;
            CK_ATTRIBUTE one{part.type, nullptr, 0};
            EXPECT_EQ(f->C_GetAttributeValue(s, c.key, &one, 1), c.rv);
            EXPECT_EQ(one.ulValueLen, kNone);
        }
    }
    // attr() on the private key reads 65537 as three big-endian bytes, the same 3-byte length the
    // RSA case expects.
    EXPECT_EQ(attr(s, rsa.second, CKA_PUBLIC_EXPONENT), Bytes({1, 0, 1}));
}

TEST_F(ObjectsTest, SetAttributeRules) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    auto keys = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    CK_OBJECT_CLASS cls = CKO_DATA;
    // "renamed" has seven characters; the cases pass 7 so the terminating zero is not stored.
    char label[] = "renamed";
    struct Case {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE a;
        CK_RV rv;
    } cases[] = {
        {cert, {CKA_LABEL, label, 7}, CKR_OK},
        {cert, {CKA_CLASS, &cls, sizeof cls}, CKR_ATTRIBUTE_READ_ONLY},
        {keys.second, {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kFalse), 1}, CKR_ATTRIBUTE_READ_ONLY},
        {keys.second, {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}, CKR_ATTRIBUTE_READ_ONLY},
        {keys.second, {CKA_LABEL, label, 7}, CKR_OK},
        {keys.second, {CKA_SIGN, label, 7}, CKR_ATTRIBUTE_VALUE_INVALID},  // booleans are one byte
    };
    // The cases are non-const because C_SetAttributeValue takes a non-const CK_ATTRIBUTE pointer.
    for (auto& c : cases)
        EXPECT_EQ(f->C_SetAttributeValue(s, c.object, &c.a, 1), c.rv) << std::hex << c.a.type;
    // The certificate's label now reads back as the seven bytes, without a trailing zero.
    EXPECT_EQ(attr(s, cert, CKA_LABEL), Bytes(label, label + 7));
    // A read-only session cannot change token objects.
    CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
    CK_ATTRIBUTE a{CKA_LABEL, label, 3};
    EXPECT_EQ(f->C_SetAttributeValue(ro, cert, &a, 1), CKR_SESSION_READ_ONLY);
}

TEST_F(ObjectsTest, CertificatesAndSessionObjects) {
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ULONG category = 1;
    unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    char label[] = "Kalvern Plugin";
    unsigned char id[] = {1, 2, 3};
    // Builds a nine-attribute certificate template that varies only in CKA_TOKEN and checks the
    // return code; h stays 0 if creation fails.
    auto create = [&](const CK_BBOOL* onToken, CK_RV want) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, const_cast<CK_BBOOL*>(onToken), 1},
                            {CKA_TRUSTED, const_cast<CK_BBOOL*>(&kFalse), 1},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_CERTIFICATE_CATEGORY, &category, sizeof category},
                            {CKA_SUBJECT, der, sizeof der},
                            {CKA_VALUE, der, sizeof der},
                            {CKA_LABEL, label, sizeof label - 1},
                            {CKA_ID, id, sizeof id}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, t, 9, &h), want);
        return h;
    };
    CK_OBJECT_HANDLE onToken = create(&kTrue, CKR_OK);
    CK_OBJECT_HANDLE again = create(&kTrue, CKR_OK);  // duplicates are allowed
    CK_OBJECT_HANDLE inSession = create(&kFalse, CKR_OK);
    // Only the object created with CKA_TOKEN false counts as a live session object.
    EXPECT_EQ(soft().liveSessionObjects(), 1u);
    CK_ATTRIBUTE byType[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    // Matching by class and certificate type returns the preset certificate first, then the new
    // ones in creation order, the session object included.
    EXPECT_EQ(find(s, std::vector<CK_ATTRIBUTE>(byType, byType + 2)),
              (std::vector<CK_OBJECT_HANDLE>{cert, onToken, again, inSession}));
    EXPECT_EQ(attr(s, onToken, CKA_ID), Bytes(id, id + 3));
    EXPECT_EQ(soft().objects(0).size(), 4u);
    EXPECT_EQ(f->C_DestroyObject(s, again), CKR_OK);
    // Destroying one duplicate removes exactly one object from slot 0's store.
    EXPECT_EQ(soft().objects(0).size(), 3u);
    // Session objects die with their session; token objects stay.
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(soft().liveSessionObjects(), 0u);
    s = open();
    // Without a login, the new session sees the preset certificate and onToken; again was
    // destroyed, and the private data object stays hidden.
    EXPECT_EQ(find(s, {}).size(), 2u);
    // A certificate without its value is incomplete.
    CK_ATTRIBUTE partial[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(f->C_CreateObject(s, partial, 2, &h), CKR_TEMPLATE_INCOMPLETE);
}

}  // namespace
