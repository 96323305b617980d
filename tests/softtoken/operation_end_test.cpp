// An operation under way ends when one of its calls fails, injected faults included (also one
// that did its work before it failed), as a module ends it; a short buffer and a length query keep it, and a second start is refused while
// it is really under way.
#include "token_test_util.h"

#include <functional>

using namespace sttest;

namespace {

class OperationEndTest : public UserTest {};

TEST_F(OperationEndTest, AFailedCallEndsItsOperation) {
    soft().setTokenField(0, "type", "4");  // the vendor's signature without confirmation
    auto gost = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    auto rsa = rsaPair(s, 1024);
    Bytes hash(32, 9), data(100, 7), cipher = encryptTo(s, rsa.first, {1, 2, 3});
    CK_MECHANISM gostSign{CKM_GOSTR3410, nullptr, 0}, digest{CKM_KL_GOSTR3411_12_256, nullptr, 0},
        decrypt{CKM_RSA_PKCS, nullptr, 0};
    auto exInit = mod.entry<KL_EXT_SIGN_INIT_NOCONFIRM>(KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM);
    auto exSign = mod.entry<KL_EXT_SIGN_NOCONFIRM>(KL_EXT_ENTRY_SIGN_NOCONFIRM);

    // A call: out may be null (a length query); outLen null is a bad argument.
    using Call = std::function<CK_RV(CK_BYTE_PTR out, CK_ULONG_PTR outLen)>;
    struct Operation {
        const char* function;  // as fault rules name it
        std::function<CK_RV()> init;
        Call call;
        bool answersWithBytes;  // false: C_DigestUpdate, which has no length answer
        Call finish;            // the call that completes the operation
    };
    Call signCall = [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
        return f->C_Sign(s, hash.data(), 32, out, len);
    };
    Call digestFinal = [&](CK_BYTE_PTR out, CK_ULONG_PTR len) { return f->C_DigestFinal(s, out, len); };
    const Operation operations[] = {
        {"C_Sign", [&] { return f->C_SignInit(s, &gostSign, gost.second); }, signCall, true, signCall},
        {"EX_SignWithoutConfirmation", [&] { return exInit(s, &gostSign, gost.second); },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR len) { return exSign(s, hash.data(), 32, out, len); }, true,
         signCall},
        {"C_Digest", [&] { return f->C_DigestInit(s, &digest); },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
             return f->C_Digest(s, data.data(), data.size(), out, len);
         },
         true, digestFinal},
        {"C_DigestUpdate", [&] { return f->C_DigestInit(s, &digest); },
         [&](CK_BYTE_PTR, CK_ULONG_PTR len) {
             return f->C_DigestUpdate(s, len ? data.data() : nullptr, data.size());
         },
         false, digestFinal},
        {"C_DigestFinal", [&] { return f->C_DigestInit(s, &digest); }, digestFinal, true, digestFinal},
        {"C_Decrypt", [&] { return f->C_DecryptInit(s, &decrypt, rsa.second); },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
             return f->C_Decrypt(s, cipher.data(), cipher.size(), out, len);
         },
         true,
         [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
             return f->C_Decrypt(s, cipher.data(), cipher.size(), out, len);
         }},
    };
    enum Way { Fault, ActedFault, BadArguments, ShortBuffer, LengthQuery };
    struct Outcome {
        const char* name;
        Way way;
        CK_RV rv;
        bool ends;
    };
    const Outcome outcomes[] = {
        {"an injected fault", Fault, CKR_DEVICE_ERROR, true},
        {"an injected fault after the work", ActedFault, CKR_DEVICE_ERROR, true},
        {"a bad argument", BadArguments, CKR_ARGUMENTS_BAD, true},
        {"a short buffer", ShortBuffer, CKR_BUFFER_TOO_SMALL, false},
        {"a length query", LengthQuery, CKR_OK, false},
    };
    for (const Operation& op : operations) {
        for (const Outcome& outcome : outcomes) {
            SCOPED_TRACE(std::string(op.function) + ", " + outcome.name);
            if (!op.answersWithBytes && (outcome.way == ShortBuffer || outcome.way == LengthQuery)) continue;
            ASSERT_EQ(op.init(), CKR_OK);
            EXPECT_EQ(op.init(), CKR_OPERATION_ACTIVE);
            Bytes out(200);
            CK_ULONG len = outcome.way == ShortBuffer ? 1 : out.size();
            if (outcome.way == Fault)
                soft().addFault(op.function, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
            if (outcome.way == ActedFault) soft().addActingFault(op.function, CKR_DEVICE_ERROR);
            EXPECT_EQ(op.call(outcome.way == LengthQuery ? nullptr : out.data(),
                              outcome.way == BadArguments ? nullptr : &len),
                      outcome.rv);
            len = out.size();
            if (outcome.ends) {
                EXPECT_EQ(op.finish(out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
                ASSERT_EQ(op.init(), CKR_OK);  // a new one starts
                len = out.size();
            }
            EXPECT_EQ(op.finish(out.data(), &len), CKR_OK);
        }
    }
}

}  // namespace
