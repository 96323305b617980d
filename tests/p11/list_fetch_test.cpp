// The count-then-fetch lists (slot ids, mechanisms): a list that cannot be
// allocated is reported as the library's own allocation failure, the same way
// for both.
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using p11test::failAllocations;
using p11test::takeError;
using p11test::tokenError;
using p11test::warmUp;

CK_RV twoSlots(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list != nullptr) {
        list[0] = 0;
        list[1] = 1;
    }
    *count = 2;
    return CKR_OK;
}

CK_RV twoMechanisms(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (list != nullptr) {
        list[0] = CKM_GOSTR3410;
        list[1] = CKM_GOSTR3411;
    }
    *count = 2;
    return CKR_OK;
}

TEST(ListFetch, ListThatCannotBeAllocatedIsReported) {
    warmUp();
    CK_FUNCTION_LIST funcs = {};
    funcs.C_GetSlotList = twoSlots;
    funcs.C_GetMechanismList = twoMechanisms;
    PKCS11_ctx_private cpriv = {};
    cpriv.method = &funcs;
    PKCS11_CTX ctx = {};
    ctx._private = &cpriv;
    PKCS11_slot_private spriv = {};
    spriv.parent = &ctx;
    PKCS11_SLOT slot = {};
    slot._private = &spriv;

    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    PKCS11_token_supported_mechanisms_st mechanisms = {};
    const struct {
        const char* list;
        std::function<int()> fetch;
    } cases[] = {
        {"slots", [&] { return PKCS11_enumerate_slots(&ctx, &slots, &count); }},
        {"mechanisms", [&] { return PKCS11_get_token_supported_mechanisms(&slot, &mechanisms); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        failAllocations = true;
        const int result = c.fetch();
        failAllocations = false;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(takeError(), tokenError(PKCS11_MEM_ERROR));
    }
}

}  // namespace
