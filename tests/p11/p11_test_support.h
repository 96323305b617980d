// Shared helpers of the token library tests: a context loaded on the
// software token of the test, its slot list, and the first queued error.
#pragma once

#include "libp11-int.h"

#include <softtoken_fixture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace p11test {

using softtoken::testing::Bytes;

// Default PINs of a fresh software token.
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// The earliest entry of the thread's error queue (taken off the queue).
struct QueuedError {
    int lib = 0;
    int reason = 0;
    std::string function;
    bool present = false;
};

inline QueuedError takeError() {
    QueuedError q;
    const char* func = nullptr;
    unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    if (e != 0) {
        q.present = true;
        q.lib = ERR_GET_LIB(e);
        q.reason = ERR_GET_REASON(e);
        q.function = func != nullptr ? func : "";
    }
    ERR_clear_error();
    return q;
}

// Expects exactly the token library's entry (function text, reason) first on the queue.
#define EXPECT_QUEUED(functionText, reasonValue)                                                             \
    do {                                                                                                     \
        p11test::QueuedError q_ = p11test::takeError();                                                      \
        EXPECT_TRUE(q_.present);                                                                             \
        EXPECT_EQ(q_.lib, get_libp11_lib_error_code());                                                      \
        EXPECT_EQ(q_.reason, (reasonValue));                                                                 \
        EXPECT_EQ(q_.function, (functionText));                                                              \
    } while (0)

// A context loaded on the module, with every slot listed.
class P11Test : public softtoken::testing::SoftTokenTest {
protected:
    void SetUp() override {
        ERR_clear_error();
        ctx_ = PKCS11_CTX_new();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(PKCS11_CTX_load(ctx_, modulePath().c_str()), 0);
        enumerate();
    }

    void TearDown() override {
        releaseSlots();
        PKCS11_CTX_unload(ctx_);
        PKCS11_CTX_free(ctx_);
        ERR_clear_error();
    }

    void enumerate() {
        releaseSlots();
        ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &slots_, &nslots_), 0);
    }

    void releaseSlots() {
        if (slots_ != nullptr) PKCS11_release_all_slots(ctx_, slots_, nslots_);
        slots_ = nullptr;
        nslots_ = 0;
    }

    // The next read of the attribute answers rv instead, once.
    void failAttributeReadOnce(CK_ATTRIBUTE_TYPE type, const char* rv) {
        soft().control(
            {"fault", "add", "C_GetAttributeValue", rv, "attribute=" + std::to_string(type), "times=1"});
    }

    // The first slot with a token.
    PKCS11_SLOT* tokenSlot() {
        for (unsigned i = 0; i < nslots_; ++i)
            if (slots_[i].token != nullptr) return &slots_[i];
        return nullptr;
    }

    // Picks the first slot with a token, logged in as user when asked.
    void pickTokenSlot(bool login) {
        slot_ = tokenSlot();
        ASSERT_NE(slot_, nullptr);
        id_ = PKCS11_get_slotid_from_slot(slot_);
        if (login) {
            ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
        }
    }

    // Every attribute of one token object, as the token dumps it.
    std::map<CK_ATTRIBUTE_TYPE, Bytes> dump(CK_OBJECT_HANDLE handle) {
        for (auto& o : soft().objects(id_))
            if (o.handle == handle) return o.attributes;
        return {};
    }

    // Destroys a token object as another program does, on a session of its own.
    void destroyElsewhere(CK_OBJECT_HANDLE object) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(
            funcs()->C_OpenSession(id_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        EXPECT_EQ(funcs()->C_DestroyObject(session, object), CKR_OK);
        funcs()->C_CloseSession(session);
    }
    // What this process is logged in as at the token of slot id, seen from a
    // session of its own.
    CK_STATE processLoginState(CK_SLOT_ID id) {
        CK_SESSION_HANDLE probe = 0;
        EXPECT_EQ(funcs()->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &probe),
                  CKR_OK);
        CK_SESSION_INFO info = {};
        EXPECT_EQ(funcs()->C_GetSessionInfo(probe, &info), CKR_OK);
        funcs()->C_CloseSession(probe);
        return info.state;
    }

    // A session of this process that the slot record does not know (as one
    // whose opening answer was lost), logged in as user with pin when one is
    // given.
    void leaveSession(CK_SLOT_ID id, CK_USER_TYPE user = CKU_USER, const char* pin = nullptr) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(funcs()->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        if (pin == nullptr) return;
        ASSERT_EQ(funcs()->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                   std::strlen(pin)),
                  CKR_OK);
    }

    // A file in the test's state folder.
    std::string path(const std::string& name) { return soft().stateDir() + "/" + name; }

    CK_FUNCTION_LIST_PTR funcs() { return PRIVCTX(ctx_)->method; }

    // Each module call a step makes, in order, as its function and the number
    // of calls of that function before it: the function and skip of a rule
    // that lands on that call when the step runs again on the same state.
    std::vector<std::pair<std::string, unsigned>> callsOf(const std::function<void()>& step) {
        soft().clearCallLog();
        soft().enableCallLog(true);
        step();
        soft().enableCallLog(false);
        std::map<std::string, unsigned> before;
        std::vector<std::pair<std::string, unsigned>> out;
        for (const auto& c : soft().callLog()) out.emplace_back(c.function, before[c.function]++);
        return out;
    }

    // A session whose login the token ended sees no private object. Ends the
    // login at each module call of a listing in turn (list answers the count
    // it listed, or -1): each such listing fails with the lost login, queued
    // under function, and leaves what failed() checks; the next one, logged in
    // again, lists all `complete` entries.
    void expectEachLostLoginFailsTheListing(const std::function<int()>& list, int complete,
                                            const char* function, const std::function<void()>& failed = {}) {
        ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);  // drops the caches
        const auto steps = callsOf([&] { ASSERT_EQ(list(), complete); });
        for (const auto& [called, skip] : steps) {
            SCOPED_TRACE(called + " skip=" + std::to_string(skip));
            ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
            soft().addLogoutFault(called, 1, skip);
            EXPECT_EQ(list(), -1);
            EXPECT_QUEUED(function, PKCS11_LOGIN_LOST);
            if (failed) failed();
            soft().clearFaults();
            ASSERT_EQ(PKCS11_login(slot_, 0, kUserPin), 0);
            EXPECT_EQ(list(), complete);
        }
    }

    std::vector<softtoken::testing::CallRecord> calls(const std::string& function) {
        std::vector<softtoken::testing::CallRecord> out;
        for (auto& c : soft().callLog())
            if (c.function == function) out.push_back(c);
        return out;
    }

    PKCS11_CTX* ctx_ = nullptr;
    PKCS11_SLOT* slots_ = nullptr;
    unsigned int nslots_ = 0;
    PKCS11_SLOT* slot_ = nullptr;  // set by pickTokenSlot
    CK_SLOT_ID id_ = 0;
};

}  // namespace p11test
