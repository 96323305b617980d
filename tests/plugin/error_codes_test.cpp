// The error codes object: the published codes as read-only attributes that script cannot change
// or add to.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "ErrorCodesApi.h"
#include "fb/harness.h"

namespace {

class ErrorCodes : public ::testing::Test {
protected:
    // Reads through GetProperty, the same path script uses, so each check sees the value a page
    // would see.
    int code(const std::string& name) { return codes->GetProperty(name).cast<int>(); }

    // Each test gets a fresh host and its own error codes object over it, so a write made by one
    // test cannot reach another.
    FB::Harness::HostPtr host = boost::make_shared<FB::Harness::Host>();
    boost::shared_ptr<ErrorCodesApi> codes = boost::make_shared<ErrorCodesApi>(host);
};

TEST_F(ErrorCodes, OneReadOnlyAttributePerPublishedCode) {
    const std::vector<std::string> names = codes->getAttributeNames();
    // The attribute order is fixed: BAD_PARAMS comes first and DECRYPT_UNSUCCESSFUL last.
    ASSERT_EQ(names.size(), 153u);
    EXPECT_EQ(names.front(), "BAD_PARAMS");
    EXPECT_EQ(names.back(), "DECRYPT_UNSUCCESSFUL");
    // Collecting values in a set catches two names that share a code: the set would then be
    // smaller than the name list at the check below.
    std::set<int> values;
    for (const std::string& name : names) {
        EXPECT_TRUE(codes->isReadOnlyAttribute(name)) << name;
        values.insert(code(name));
    }
    EXPECT_EQ(values.size(), names.size()) << "every value is a distinct code";
    // Codes the system produces without a name, and unused values.
    for (int unnamed : {1, 4, 7, 11, 35, 92, 104, 105, 107, 108, 109, 110, 111})
        EXPECT_EQ(values.count(unnamed), 0u) << unnamed;

    struct Named {
        const char* name;
        int value;
    };
    const Named named[] = {
        {"BAD_PARAMS", 2},
        {"PIN_INCORRECT", 17},
        {"CANNOT_SAVE_PIN_IN_CACHE", 90},
        {"X509_CERT_HAS_EXPIRED", 45},
        {"STATE_UNSAVEBLE", 152},
        {"DIDNOT_FIND_SESSION", 136},
        {"CANT_HARDWARE_VERIFY_CMS", 166},
        {"DECRYPT_UNSUCCESSFUL", 167},
    };
    // Spot checks from both ends of the list and from its middle.
    for (const Named& n : named) EXPECT_EQ(code(n.name), n.value) << n.name;

    // The certificate-verification family: consecutive names for the codes 36 to 88.
    auto first = std::find(names.begin(), names.end(), "X509_UNABLE_TO_GET_ISSUER_CERT");
    // If the name is missing, first is end and this fails before first[i] is read; otherwise it
    // proves the 53 reads stay inside the list.
    ASSERT_LE(first + 53, names.end());
    // i runs 0 to 52, so the codes run from 36 to 88, and the last of them is checked by name
    // next.
    for (int i = 0; i < 53; ++i) EXPECT_EQ(code(first[i]), 36 + i) << first[i];
    EXPECT_EQ(first[52], "X509_CRL_PATH_VALIDATION_ERROR");
}

TEST_F(ErrorCodes, ScriptCannotChangeOrAddCodes) {
    // Setting a read-only attribute is ignored without an error, and setting an unknown name adds
    // nothing; only the explicit setAttribute method throws.
    codes->SetProperty("PIN_INCORRECT", 5);
    EXPECT_EQ(code("PIN_INCORRECT"), 17);
    codes->SetProperty("MY_CODE", 1);
    EXPECT_FALSE(codes->HasProperty("MY_CODE"));
    EXPECT_THROW(codes->Invoke("setAttribute", {"PIN_INCORRECT", 5}), FB::script_error);
    EXPECT_EQ(code("PIN_INCORRECT"), 17);
    EXPECT_EQ(codes->ToString(), "<JSAPI-Auto Javascript Object>");
}

}  // namespace
