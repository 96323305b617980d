// The count-then-fetch lists (slot ids, mechanisms), on a stub module that
// holds two entries in each: a list that cannot be allocated is reported as
// the library's own allocation failure, and a count whose list would wrap its
// allocation as the module's fault, the same way for both.
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using p11test::failAllocations;
using p11test::takeError;
using p11test::tokenError;
using p11test::warmUp;

// What the stub's count queries answer, and how often a list was filled.
CK_ULONG countAnswer = 2;
int fills = 0;

CK_RV twoSlots(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list == nullptr) {
        *count = countAnswer;
        return CKR_OK;
    }
    ++fills;
    list[0] = 0;
    list[1] = 1;
    *count = 2;
    return CKR_OK;
}

CK_RV twoMechanisms(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (list == nullptr) {
        *count = countAnswer;
        return CKR_OK;
    }
    ++fills;
    list[0] = CKM_GOSTR3410;
    list[1] = CKM_GOSTR3411;
    *count = 2;
    return CKR_OK;
}

// What the library asks of each entry: the stub knows none.
CK_RV noSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) {
    return CKR_SLOT_ID_INVALID;
}

CK_RV noMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    return CKR_MECHANISM_INVALID;
}

// A context and a slot record over the stub's function list, and the two
// fetches of the token library.
class StubModule {
public:
    StubModule() {
        funcs_.C_GetSlotList = twoSlots;
        funcs_.C_GetSlotInfo = noSlotInfo;
        funcs_.C_GetMechanismList = twoMechanisms;
        funcs_.C_GetMechanismInfo = noMechanismInfo;
        cpriv_.method = &funcs_;
        ctx_._private = &cpriv_;
        spriv_.parent = &ctx_;
        slot_._private = &spriv_;
    }
    StubModule(const StubModule&) = delete;
    StubModule& operator=(const StubModule&) = delete;

    struct List {
        const char* name;
        std::function<int()> fetch;
    };
    std::vector<List> lists() {
        return {
            {"slots", [this] { return PKCS11_enumerate_slots(&ctx_, &slots_, &count_); }},
            {"mechanisms", [this] { return PKCS11_get_token_supported_mechanisms(&slot_, &mechanisms_); }},
        };
    }

private:
    CK_FUNCTION_LIST funcs_ = {};
    PKCS11_ctx_private cpriv_ = {};
    PKCS11_CTX ctx_ = {};
    PKCS11_slot_private spriv_ = {};
    PKCS11_SLOT slot_ = {};
    PKCS11_SLOT* slots_ = nullptr;
    unsigned int count_ = 0;
    PKCS11_token_supported_mechanisms_st mechanisms_ = {};
};

TEST(ListFetch, ListThatCannotBeAllocatedIsReported) {
    warmUp();
    StubModule module;
    for (const auto& list : module.lists()) {
        SCOPED_TRACE(list.name);
        failAllocations = true;
        const int result = list.fetch();
        failAllocations = false;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(takeError(), tokenError(PKCS11_MEM_ERROR));
    }
}

// 2^61 + 1 entries of 8 bytes would make a list of 8 bytes: a module that
// answers that count is refused before anything is allocated, and is never
// told of room that the list does not have (the sanitizer pass watches for a
// write past the list).
TEST(ListFetch, CountWhoseListWouldWrapItsAllocationIsTheModulesFault) {
    static_assert(sizeof(CK_SLOT_ID) == 8 && sizeof(CK_MECHANISM_TYPE) == 8, "entries of 8 bytes");
    warmUp();
    StubModule module;
    countAnswer = (CK_ULONG{1} << 61) + 1;
    for (const auto& list : module.lists()) {
        SCOPED_TRACE(list.name);
        fills = 0;
        EXPECT_EQ(list.fetch(), -1);
        EXPECT_EQ(fills, 0);
        EXPECT_EQ(takeError(), tokenError(static_cast<int>(CKR_DEVICE_ERROR)));
    }
    countAnswer = 2;
}

}  // namespace
