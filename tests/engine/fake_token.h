// A scripted stand-in for the token's function lists: records every call the
// engine's signing and decryption make, answers with scripted values and fails
// the calls it is told to fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine_test_util.h"

namespace kltest {

struct FakeCall {
    std::string function;
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes parameter;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> tmpl;
    CK_OBJECT_HANDLE object = 0;
};

struct FakeToken {
    CK_ULONG tokenType = 1;
    CK_BYTE confirm = 1;
    Bytes signature = Bytes(64, 0x5A);  // what the token writes
    Bytes keyValue = Bytes(32, 0xC3);
    std::map<std::string, CK_RV> failures;
    std::vector<FakeCall> calls;
    std::vector<std::string> functions() const;

    CK_FUNCTION_LIST list{};
    KL_EXT_FUNCTION_LIST ext{};

    FakeToken();
    ~FakeToken();
    // Hangs a key data record over this fake token at the key's EC key.
    void attach(EVP_PKEY* key, CK_OBJECT_HANDLE object = 0x77);
};

}  // namespace kltest
