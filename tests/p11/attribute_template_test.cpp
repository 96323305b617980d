// The attribute template builder: a value that cannot be allocated, or an
// entry beyond the template's capacity, is refused and reported under the
// caller's function instead of reaching the module empty or past the end.
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using p11test::failAllocations;
using p11test::takeError;
using p11test::tokenError;
using p11test::warmUp;

using Template = pkcs11_template<4>;

TEST(AttributeTemplate, ValueThatCannotBeAllocatedIsReported) {
    warmUp();
    const unsigned char bytes[] = {1, 2, 3};
    // A name that carries its encoding, as a parsed certificate's subject does.
    X509_NAME* name = X509_NAME_new();
    ASSERT_NE(name, nullptr);
    ASSERT_GT(i2d_X509_NAME(name, nullptr), 0);
    const struct {
        const char* kind;
        std::function<bool(Template&)> add;
        bool added;  // an empty value needs no allocation
    } cases[] = {
        {"bytes", [&](Template& t) { return t.add(CKA_ID, bytes, sizeof bytes); }, false},
        {"ulong", [](Template& t) { return t.add_ulong(CKA_CLASS, CKO_CERTIFICATE); }, false},
        {"bool", [](Template& t) { return t.add_bool(CKA_TOKEN, true); }, false},
        {"text", [](Template& t) { return t.add_s(CKA_LABEL, "label"); }, false},
        {"object",
         [&](Template& t) {
             return t.add_obj(CKA_SUBJECT, reinterpret_cast<int (*)(void*, unsigned char**)>(i2d_X509_NAME),
                              name);
         },
         false},
        {"empty text", [](Template& t) { return t.add_s(CKA_LABEL, ""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Template t;
        failAllocations = true;
        const bool added = c.add(t);
        failAllocations = false;
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(t.count(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(t.check(PKCS11_F_GENERATE_KEY), 0);
            EXPECT_EQ(ERR_peek_error(), 0u);
            continue;
        }
        // The template stays failed: a later value is refused too.
        EXPECT_FALSE(t.add_bool(CKA_TOKEN, true));
        EXPECT_EQ(t.check(PKCS11_F_GENERATE_KEY), -1);
        EXPECT_EQ(takeError(), tokenError(PKCS11_MEM_ERROR));
    }
    X509_NAME_free(name);
}

TEST(AttributeTemplate, EntryBeyondTheCapacityIsRefused) {
    warmUp();
    pkcs11_template<2> t;
    EXPECT_TRUE(t.add_ulong(CKA_CLASS, CKO_CERTIFICATE));
    EXPECT_TRUE(t.add_bool(CKA_TOKEN, true));
    EXPECT_FALSE(t.add_s(CKA_LABEL, "label"));
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.attrs()[1].type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_TOKEN));
    EXPECT_EQ(t.check(PKCS11_F_STORE_CERTIFICATE), -1);
    EXPECT_EQ(takeError(), tokenError(PKCS11_BUFFER_TOO_SMALL));
}

}  // namespace
