// Random bytes, or the scripted pattern when a test set one.
#include "handlers.h"

namespace softtoken {

CK_RV generateRandom(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    c.session(h);
    require(out || len == 0, CKR_ARGUMENTS_BAD);
    Bytes bytes;
    if (c.st.randomOverride && !c.st.randomPattern.empty()) {
        for (CK_ULONG i = 0; i < len; ++i) bytes.push_back(c.st.randomPattern[i % c.st.randomPattern.size()]);
    } else {
        bytes = crypto::randomBytes(len);
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return CKR_OK;
}

CK_RV seedRandom(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
    c.session(h);
    require(seed || len == 0, CKR_ARGUMENTS_BAD);
    // The generator needs no outside seed; the call is accepted and has no effect.
    return CKR_OK;
}

}  // namespace softtoken
