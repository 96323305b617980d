// Slots, presence and slot events; module life cycle; fault rules, the call log
// and the caller's OpenSSL error queue.
#include "token_test_util.h"

#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>

using namespace sttest;

namespace {

class SlotsTest : public TokenTest {
protected:
    std::vector<CK_SLOT_ID> drain() {
        std::vector<CK_SLOT_ID> out;
        CK_SLOT_ID id;
        CK_RV rv;
        while ((rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr)) == CKR_OK) out.push_back(id);
        EXPECT_EQ(rv, CKR_NO_EVENT);
        return out;
    }
};

TEST_F(SlotsTest, ReadersPresenceAndEvents) {
    EXPECT_TRUE(drain().empty());
    CK_SLOT_ID second = soft().addReader("Fixed reader", false);
    EXPECT_EQ(second, 1u);
    soft().insertToken(1, {{"model", "Kalvern Dravel 2"}, {"label", "Two"}});
    soft().queueSlotEvent(20, 2);  // any id, repeated
    soft().markUnrecognised(0);
    EXPECT_EQ(drain(), (std::vector<CK_SLOT_ID>{1, 1, 20, 20, 0}));
    auto readers = soft().readers();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_TRUE(readers[0].present && readers[0].unrecognised);  // an unreadable token is still in the reader
    EXPECT_TRUE(readers[1].present && !readers[1].unrecognised);
    EXPECT_EQ(soft().token(1)["keypad"], "1");  // the keypad model comes with its keypad
    soft().insertToken(0, {{"model", "Kalvern Dravel 2"}, {"keypad", "0"}});
    EXPECT_EQ(soft().token(0)["keypad"], "0");
    soft().markUnrecognised(0);
    drain();

    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    CK_SLOT_INFO si;
    ASSERT_EQ(f->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_EQ(si.flags & CKF_REMOVABLE_DEVICE, 0u);
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    EXPECT_EQ(memcmp(si.slotDescription, "Fixed reader ", 13), 0);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(memcmp(ti.model, "Kalvern Dravel 2", 16), 0);
    EXPECT_EQ(memcmp(ti.manufacturerID, "Vorel Co.   ", 12), 0);
    EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_SLOT_ID_INVALID);

    // Removal: sessions on the token end, new ones cannot be opened.
    CK_SESSION_HANDLE s = open(1);
    soft().removeToken(1);
    EXPECT_EQ(drain(), std::vector<CK_SLOT_ID>{1});
    EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);  // the unrecognised token still counts as present
}

TEST_F(SlotsTest, EventsFollowTheStateFolder) {
    soft().queueSlotEvent(0, 3);
    EXPECT_EQ(drain().size(), 3u);
    softtoken::testing::SoftToken other;  // a new folder while the module stays initialised
    other.queueSlotEvent(7);
    EXPECT_EQ(drain(), std::vector<CK_SLOT_ID>{7});
}

TEST_F(SlotsTest, MechanismListIsPerToken) {
    soft().setMechanisms(0,
                         {{CKM_RSA_PKCS, 512, 1024, CKF_HW | CKF_SIGN}, {CKM_GOSTR3411, 0, 0, CKF_DIGEST}});
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    CK_MECHANISM_TYPE list[2];
    ASSERT_EQ(f->C_GetMechanismList(0, list, &n), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);
    CK_MECHANISM_INFO mi;
    ASSERT_EQ(f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mi), CKR_OK);
    EXPECT_EQ(mi.ulMinKeySize, 512u);
    EXPECT_EQ(mi.ulMaxKeySize, 1024u);
    EXPECT_EQ(mi.flags, CKF_HW | CKF_SIGN);
    EXPECT_EQ(f->C_GetMechanismInfo(0, CKM_GOSTR3410, &mi), CKR_MECHANISM_INVALID);
    CK_SESSION_HANDLE s = open();
    CK_MECHANISM m{CKM_KL_GOSTR3411_12_256, nullptr, 0};
    EXPECT_EQ(f->C_DigestInit(s, &m), CKR_MECHANISM_INVALID);
}

class MechanismFlagsTest : public UserTest {};

// A fresh token claims a function for a mechanism exactly when it carries it
// out: the function neither is unsupported nor refuses the mechanism. Every
// call is made with a key handle that does not exist, so nothing is done.
TEST_F(MechanismFlagsTest, DefaultListClaimsWhatTheTokenDoes) {
    CK_OBJECT_HANDLE none = 0, out = 0, out2 = 0;
    CK_ULONG len = 0;
    using Call = std::function<CK_RV(CK_SESSION_HANDLE, CK_MECHANISM*)>;
    const std::pair<CK_FLAGS, Call> functions[] = {
        {CKF_ENCRYPT, [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_EncryptInit(h, m, none); }},
        {CKF_DECRYPT, [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_DecryptInit(h, m, none); }},
        {CKF_DIGEST, [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_DigestInit(h, m); }},
        {CKF_SIGN, [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_SignInit(h, m, none); }},
        {CKF_SIGN_RECOVER,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_SignRecoverInit(h, m, none); }},
        {CKF_VERIFY, [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_VerifyInit(h, m, none); }},
        {CKF_VERIFY_RECOVER,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_VerifyRecoverInit(h, m, none); }},
        {CKF_GENERATE,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_GenerateKey(h, m, nullptr, 0, &out); }},
        {CKF_GENERATE_KEY_PAIR,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) {
             return f->C_GenerateKeyPair(h, m, nullptr, 0, nullptr, 0, &out, &out2);
         }},
        {CKF_WRAP,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_WrapKey(h, m, none, none, nullptr, &len); }},
        {CKF_UNWRAP,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) {
             return f->C_UnwrapKey(h, m, none, nullptr, 0, nullptr, 0, &out);
         }},
        {CKF_DERIVE,
         [&](CK_SESSION_HANDLE h, CK_MECHANISM* m) { return f->C_DeriveKey(h, m, none, nullptr, 0, &out); }},
    };
    CK_FLAGS known = CKF_HW;
    for (const auto& fn : functions) known |= fn.first;

    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(f->C_GetMechanismList(0, list.data(), &n), CKR_OK);
    for (CK_MECHANISM_TYPE type : list) {
        SCOPED_TRACE(std::to_string(type));
        CK_MECHANISM_INFO mi;
        ASSERT_EQ(f->C_GetMechanismInfo(0, type, &mi), CKR_OK);
        EXPECT_EQ(mi.flags & ~known, 0u);
        for (const auto& [flag, call] : functions) {
            SCOPED_TRACE(std::to_string(flag));
            CK_MECHANISM m{type, nullptr, 0};
            CK_SESSION_HANDLE h = open();  // its own session: a digest stays active
            CK_RV rv = call(h, &m);
            EXPECT_EQ((mi.flags & flag) != 0, rv != CKR_FUNCTION_NOT_SUPPORTED && rv != CKR_MECHANISM_INVALID)
                << "rv " << std::hex << rv;
            EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
        }
    }
}

TEST(ModuleLifeTest, InitialiseFinaliseAndUnsupportedFunctions) {
    softtoken::testing::SoftToken soft;
    Module mod;
    CK_FUNCTION_LIST_PTR f = mod.f;
    CK_ULONG n = 0;
    // Before C_Initialize every call is refused alike, supported or not.
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    unsigned char record[KL_TOKEN_INFO_RECORD_SIZE] = {KL_TOKEN_INFO_RECORD_SIZE};
    const std::pair<const char*, std::function<CK_RV()>> early[] = {
        {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, &n); }},
        {"C_EncryptInit", [&] { return f->C_EncryptInit(1, &rsaPkcs, 1); }},
        {"extended entry 3",
         [&] { return mod.entry<KL_EXT_TOKEN_INFO>(KL_EXT_ENTRY_TOKEN_INFO)(0, record); }},
        {"extended entry 5", [&] { return mod.entry<CK_RV (*)()>(5)(); }},
    };
    for (const auto& [name, call] : early) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
    CK_C_INITIALIZE_ARGS withMutexes{};
    withMutexes.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(1);
    EXPECT_EQ(f->C_Initialize(&withMutexes), CKR_ARGUMENTS_BAD);  // some callbacks but not all
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_INFO info;
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(memcmp(info.manufacturerID, "Vorel Co. ", 10), 0);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_EncryptInit(s, &m, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_VerifyInit(s, &m, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_WrapKey(s, &m, 1, 2, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    mod.reload();
    f = mod.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);  // sessions do not survive finalisation
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

class ControlsTest : public TokenTest {};

TEST_F(ControlsTest, FaultRulesFilterAndExpire) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    auto keys = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    soft().addFault("C_SignInit", CKR_DEVICE_ERROR, std::nullopt, CKM_RSA_PKCS);
    soft().addFault("C_Sign", CKR_DEVICE_REMOVED, 0, std::nullopt, 1);
    soft().addFault("C_GetTokenInfo", CKR_GENERAL_ERROR, 5);
    Bytes sig;
    // The filter matches: the call fails without acting.
    EXPECT_EQ(sign(s, CKM_RSA_PKCS, keys.second, Bytes(32, 3), &sig), CKR_DEVICE_ERROR);
    // C_Sign fails once, ending its operation as any failure does; then it works.
    CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &m, keys.second), CKR_OK);
    CK_ULONG len = 64;
    sig.assign(64, 0);
    EXPECT_EQ(f->C_Sign(s, sig.data(), 32, sig.data(), &len), CKR_DEVICE_REMOVED);
    ASSERT_EQ(f->C_SignInit(s, &m, keys.second), CKR_OK);
    EXPECT_EQ(f->C_Sign(s, sig.data(), 32, sig.data(), &len), CKR_OK);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);  // the rule is for slot 5
    soft().clearFaults();
    EXPECT_EQ(sign(s, CKM_RSA_PKCS, keys.second, Bytes(32, 3), &sig), CKR_KEY_TYPE_INCONSISTENT);
}

// A rule with a skip lets that many matching calls pass, counting only calls its
// other filters take, and then fires; the skip left shows in `faults`, is kept
// in the state file, and a rule written before skips existed loads without one.
TEST_F(ControlsTest, FaultRulesSkipMatchingCalls) {
    soft().addReader("Second reader");
    soft().insertToken(1);
    soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, 0, std::nullopt, 1, 4);
    CK_TOKEN_INFO ti;
    std::vector<CK_RV> answers;
    for (int call = 0; call < 6; ++call) {
        EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);  // another slot: not counted
        answers.push_back(f->C_GetTokenInfo(0, &ti));
        if (call == 1) {
            EXPECT_EQ(soft().control({"faults"}), "C_GetTokenInfo 0x30 slot=0 times=1 skip=2\n");
        }
    }
    EXPECT_EQ(answers, (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_OK}));
    EXPECT_EQ(soft().control({"faults"}), "");

    soft().addFault("C_GetTokenInfo", CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 0, 7);
    std::string out;
    const std::string env = "KLSOFT_STATE='" + soft().stateDir() + "' ";
    ASSERT_EQ(runCommand(env + KLSOFT_CTL_PATH + " faults", &out), 0);
    EXPECT_EQ(out, "C_GetTokenInfo 0x30 times=0 skip=7\n");  // read back from the file by another process

    // A rule line of the older form: no attribute, length or skip.
    const Bytes bytes = readFile(soft().stateDir() + "/state");
    std::string state(bytes.begin(), bytes.end());
    const size_t rule = state.find("\nfault ");
    ASSERT_NE(rule, std::string::npos);
    state.replace(rule + 1, state.find('\n', rule + 1) - rule - 1,
                  "fault x435f476574546f6b656e496e666f 48 0 - 1");
    std::ofstream(soft().stateDir() + "/state") << state;
    EXPECT_EQ(soft().control({"faults"}), "C_GetTokenInfo 0x30 slot=0 times=1\n");
    EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_DEVICE_ERROR);
    EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
}

// An acting rule lets the call do its work and keep it, then answers the fault with no handle or
// length handed back; a plain rule on the same call changes nothing. The rule shows in `faults`,
// is kept in the state file, and does not go with a length rule.
TEST_F(ControlsTest, ActingRulesDoTheWorkAndLoseTheAnswer) {
    soft().control({"fault", "add", "C_DestroyObject", "0x30", "acted", "skip=1"});
    std::string out;
    ASSERT_EQ(runCommand("KLSOFT_STATE='" + soft().stateDir() + "' " + KLSOFT_CTL_PATH + " faults", &out), 0);
    EXPECT_EQ(out,
              "C_DestroyObject 0x30 times=0 skip=1 acted\n");  // read back from the file by another process
    EXPECT_THROW(soft().control({"fault", "add", "C_Sign", "0", "length=+1", "acted"}),
                 softtoken::testing::ControlError);
    soft().clearFaults();

    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BYTE target[] = {'t', 'a', 'r', 'g', 'e', 't'}, made[] = {'m', 'a', 'd', 'e'},
            renamed[] = {'r', 'e', 'n'};
    auto dataObject = [&](CK_BYTE* label, CK_ULONG length) {
        return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &data, sizeof data},
                                         {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                         {CKA_LABEL, label, length}};
    };
    std::vector<CK_ATTRIBUTE> targetTemplate = dataObject(target, sizeof target),
                              madeTemplate = dataObject(made, sizeof made);
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(f->C_CreateObject(s, targetTemplate.data(), targetTemplate.size(), &object), CKR_OK);
    auto labelled = [&](CK_BYTE* label, CK_ULONG length) {
        return find(s, {{CKA_LABEL, label, length}}).size();
    };
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    const size_t privateKeys = find(s, {{CKA_CLASS, &privateKey, sizeof privateKey}}).size();

    // Each call, and what the token holds once it did its work. Handles start at 1: 0 is none handed back.
    CK_OBJECT_HANDLE handles[2] = {0, 0};
    struct Row {
        const char* function;
        std::function<CK_RV()> call;
        std::function<bool()> done;
    };
    const Row rows[] = {
        {"C_CreateObject",
         [&] { return f->C_CreateObject(s, madeTemplate.data(), madeTemplate.size(), &handles[0]); },
         [&] { return labelled(made, sizeof made) == 1; }},
        {"C_GenerateKeyPair",
         [&] {
             CK_RV rv = CKR_OK;
             const auto pair = rsaPair(s, 512, &rv);
             handles[0] = pair.first;
             handles[1] = pair.second;
             return rv;
         },
         [&] {
             return find(s, {{CKA_CLASS, &privateKey, sizeof privateKey}}).size() == privateKeys + 1;
         }},
        {"C_SetAttributeValue",
         [&] {
             CK_ATTRIBUTE label{CKA_LABEL, renamed, sizeof renamed};
             return f->C_SetAttributeValue(s, object, &label, 1);
         },
         [&] { return labelled(renamed, sizeof renamed) == 1 && labelled(target, sizeof target) == 0; }},
        {"C_DestroyObject", [&] { return f->C_DestroyObject(s, object); },
         [&] { return labelled(renamed, sizeof renamed) == 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        const std::string before = soft().control({"objects", "0"});
        soft().addFault(row.function, CKR_DEVICE_ERROR, std::nullopt, std::nullopt, 1);
        EXPECT_EQ(row.call(), CKR_DEVICE_ERROR);
        EXPECT_EQ(soft().control({"objects", "0"}), before);  // a plain rule: nothing done
        soft().addActingFault(row.function, CKR_DEVICE_ERROR);
        EXPECT_EQ(row.call(), CKR_DEVICE_ERROR);
        EXPECT_TRUE(row.done());
        EXPECT_EQ(handles[0], 0u);
        EXPECT_EQ(handles[1], 0u);
        EXPECT_EQ(soft().control({"faults"}), "");
    }
    EXPECT_EQ(f->C_DestroyObject(s, object), CKR_OBJECT_HANDLE_INVALID);  // it was destroyed

    // A length the call writes back is left as it was passed, a length query's too.
    CK_ATTRIBUTE query{CKA_CLASS, nullptr, 77};
    soft().addActingFault("C_GetAttributeValue", CKR_DEVICE_ERROR);
    EXPECT_EQ(f->C_GetAttributeValue(s, find(s, {})[0], &query, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(query.ulValueLen, 77u);
}

// A logout rule ends the login just before the call it picks and lets that call run as the token
// would: a private object is then out of its sight, while the calls the skip let pass still saw it
// and the object itself stays on the token. The rule shows in `faults`, is kept in the state file,
// answers nothing of its own (rv 0) and goes with neither an acting nor a length rule.
TEST_F(ControlsTest, LogoutRulesEndTheLoginAtTheChosenCall) {
    soft().control({"fault", "add", "C_DestroyObject", "0", "logout", "skip=1", "times=1"});
    std::string out;
    ASSERT_EQ(runCommand("KLSOFT_STATE='" + soft().stateDir() + "' " + KLSOFT_CTL_PATH + " faults", &out), 0);
    EXPECT_EQ(out,
              "C_DestroyObject 0x0 times=1 skip=1 logout\n");  // read back from the file by another process
    for (const std::vector<std::string>& refused : {std::vector<std::string>{"0", "logout", "acted"},
                                                    {"0", "length=+1", "logout"},
                                                    {"0x30", "logout"}}) {
        std::vector<std::string> words{"fault", "add", "C_GetAttributeValue"};
        words.insert(words.end(), refused.begin(), refused.end());
        EXPECT_THROW(soft().control(words), softtoken::testing::ControlError) << refused[1];
    }
    soft().clearFaults();

    CK_SESSION_HANDLE s = open();
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BYTE label[] = {'p', 'r', 'i', 'v'};
    std::vector<CK_ATTRIBUTE> privateData{{CKA_CLASS, &data, sizeof data},
                                          {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                          {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kTrue), 1},
                                          {CKA_LABEL, label, sizeof label}};
    struct Row {
        const char* function;
        std::function<CK_RV(CK_OBJECT_HANDLE)> call;
    };
    const Row rows[] = {
        {"C_GetAttributeValue",
         [&](CK_OBJECT_HANDLE object) {
             CK_BYTE value[sizeof label];
             CK_ATTRIBUTE asked{CKA_LABEL, value, sizeof value};
             return f->C_GetAttributeValue(s, object, &asked, 1);
         }},
        {"C_DestroyObject", [&](CK_OBJECT_HANDLE object) { return f->C_DestroyObject(s, object); }},
        // CKR_OBJECT_HANDLE_INVALID here: the search does not come upon the object.
        {"C_FindObjectsInit",
         [&](CK_OBJECT_HANDLE object) {
             const std::vector<CK_OBJECT_HANDLE> found = find(s, {{CKA_LABEL, label, sizeof label}});
             return std::count(found.begin(), found.end(), object) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        ASSERT_EQ(login(s, "12345678"), CKR_OK);
        CK_OBJECT_HANDLE passed = 0, picked = 0;
        ASSERT_EQ(f->C_CreateObject(s, privateData.data(), privateData.size(), &passed), CKR_OK);
        ASSERT_EQ(f->C_CreateObject(s, privateData.data(), privateData.size(), &picked), CKR_OK);
        soft().addLogoutFault(row.function, 1, 1);
        EXPECT_EQ(row.call(passed), CKR_OK);  // let pass with the login
        EXPECT_EQ(row.call(picked), CKR_OBJECT_HANDLE_INVALID);
        CK_SESSION_INFO info;
        ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(soft().control({"faults"}), "");
        ASSERT_EQ(login(s, "12345678"), CKR_OK);
        EXPECT_EQ(row.call(picked), CKR_OK);  // still on the token
        ASSERT_EQ(f->C_Logout(s), CKR_OK);
    }
}

// A logout rule ends the logins to the token of the call's slot only, and a call that names no
// slot ends those to every token; a rule fired in another process ends this process's logins.
TEST_F(ControlsTest, LogoutRulesEndTheLoginsOfTheCallsToken) {
    soft().addReader("Second reader");
    soft().insertToken(1);
    const CK_SESSION_HANDLE first = open(0), second = open(1);
    ASSERT_EQ(login(first, "12345678"), CKR_OK);
    ASSERT_EQ(login(second, "12345678"), CKR_OK);
    auto loggedIn = [&](CK_SESSION_HANDLE s) {
        CK_SESSION_INFO info;
        EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
        return info.state == CKS_RW_USER_FUNCTIONS;
    };
    soft().addLogoutFault("C_GetTokenInfo", 0, 0, 1);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);  // another slot: not matched
    EXPECT_TRUE(loggedIn(first));
    EXPECT_TRUE(loggedIn(second));
    EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_TRUE(loggedIn(first));
    EXPECT_FALSE(loggedIn(second));

    ASSERT_EQ(login(second, "12345678"), CKR_OK);
    soft().clearFaults();
    soft().addLogoutFault("C_GetSlotList");
    const pid_t child = fork();
    if (child == 0) {
        f->C_Finalize(nullptr);
        f->C_Initialize(nullptr);
        CK_ULONG n = 0;
        _exit(f->C_GetSlotList(CK_FALSE, nullptr, &n) == CKR_OK && n == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(loggedIn(first));
    EXPECT_FALSE(loggedIn(second));
}

// A snapshot puts the token back as it was saved: objects, PINs, retry
// counters, journal and every other token field; a restore brings no fault rule
// back, keeps the call-log switch, ends every open session, and hands out no
// object handle given before.
TEST_F(ControlsTest, SnapshotPutsTheTokenBack) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    soft().setJournal(0, {1, 2, 3});
    soft().setTokenField(0, "userleft", "7");
    soft().addFault("C_Sign", CKR_DEVICE_ERROR);  // not part of the snapshot
    soft().control({"snapshot", "save", "base-1"});
    const auto objects = soft().control({"objects", "0"});
    const auto fields = soft().control({"token", "0"});

    const auto added = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    soft().setJournal(0, {9});
    soft().setToken(0, {{"userpin", "1111"}, {"userleft", "2"}, {"soleft", "1"}, {"label", "Changed"}});
    soft().enableCallLog();
    soft().control({"snapshot", "restore", "base-1"});

    EXPECT_EQ(soft().control({"objects", "0"}), objects);
    EXPECT_EQ(soft().control({"token", "0"}), fields);
    EXPECT_EQ(soft().journal(0), (Bytes{1, 2, 3}));
    EXPECT_EQ(soft().control({"faults"}), "");
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);  // the saved PIN, not the changed one
    const auto again = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, kParamA);
    EXPECT_GT(again.first, added.second);
    EXPECT_FALSE(soft().callLog().empty());  // still switched on

    for (const char* name : {"", "../state", "a b", "no-such"})
        EXPECT_THROW(soft().control({"snapshot", "restore", name}), softtoken::testing::ControlError) << name;
    EXPECT_THROW(soft().control({"snapshot", "save", "x/y"}), softtoken::testing::ControlError);
}

// A length rule lets the call act and then claims more than the room it was
// given; a length query, or a value of another attribute, is answered truly.
TEST_F(ControlsTest, LengthRulesClaimMoreThanTheRoom) {
    CK_SESSION_HANDLE s = open();
    soft().addLengthFault("C_GetSlotList", "+4096");
    soft().addLengthFault("C_GetAttributeValue", "0xFFFFFFFF", CKA_VALUE);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_SLOT_ID slots[2] = {7, 7};
    n = 2;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
    EXPECT_EQ(n, 2u + 4096);
    EXPECT_EQ(slots[0], 0u);  // the call acted

    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE label[8] = {'l', 'a', 'b', 'e', 'l'};
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, sizeof no}, {CKA_LABEL, label, 5}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(f->C_CreateObject(s, data, 3, &object), CKR_OK);
    CK_ATTRIBUTE asked[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
    ASSERT_EQ(f->C_GetAttributeValue(s, object, asked, 2), CKR_OK);  // the rule's CKA_VALUE is not asked
    EXPECT_EQ(asked[1].ulValueLen, 5u);

    soft().clearFaults();
    soft().addLengthFault("C_GetAttributeValue", "+1", CKA_LABEL);
    CK_ATTRIBUTE query[] = {{CKA_LABEL, nullptr, 0}};
    ASSERT_EQ(f->C_GetAttributeValue(s, object, query, 1), CKR_OK);
    EXPECT_EQ(query[0].ulValueLen, 5u);
    asked[1].ulValueLen = sizeof label;
    ASSERT_EQ(f->C_GetAttributeValue(s, object, asked, 2), CKR_OK);
    EXPECT_EQ(asked[0].ulValueLen, sizeof cls);
    EXPECT_EQ(asked[1].ulValueLen, sizeof label + 1);
    EXPECT_EQ(soft().control({"faults"}), "C_GetAttributeValue 0x0 times=0 attribute=0x3 length=+1\n");
}

TEST_F(ControlsTest, CallLogRecordsArguments) {
    CK_SESSION_HANDLE s = open();
    soft().enableCallLog();
    Bytes ukm = {1, 1, 2, 2, 3, 3, 4, 4}, pub(64, 5);
    CK_GOSTR3410_DERIVE_PARAMS p{CKD_NULL, pub.data(), pub.size(), ukm.data(), ukm.size()};
    CK_MECHANISM m{CKM_GOSTR3410_DERIVE, &p, sizeof p};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(f->C_DeriveKey(s, &m, 77, t, 1, &h), CKR_USER_NOT_LOGGED_IN);
    auto log = soft().callLog();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.function, "C_DeriveKey");
    EXPECT_EQ(r.rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(r.session.value(), s);
    EXPECT_EQ(r.slot.value(), 0u);
    EXPECT_EQ(r.object.value(), 77u);
    EXPECT_EQ(r.mechanism.value(), CKM_GOSTR3410_DERIVE);
    Bytes expectParam(8, 0);
    expectParam[0] = CKD_NULL;
    expectParam.insert(expectParam.end(), pub.begin(), pub.end());
    expectParam.insert(expectParam.end(), ukm.begin(), ukm.end());
    EXPECT_EQ(r.parameter, expectParam);
    ASSERT_EQ(r.tmpl.size(), 1u);
    EXPECT_EQ(r.tmpl[0].type, CKA_CLASS);
    EXPECT_EQ(r.tmpl[0].value, softtoken::testing::ulongAttr(CKA_CLASS, CKO_SECRET_KEY).value);
    // Key-pair generation: the public template, then the private one, each in its order.
    soft().clearCallLog();
    CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_VERIFY, const_cast<CK_BBOOL*>(&kTrue), 1}};
    CK_ATTRIBUTE privT[] = {{CKA_SIGN, const_cast<CK_BBOOL*>(&kTrue), 1},
                            {CKA_KL_NEED_CONFIRM, const_cast<CK_BBOOL*>(&kFalse), 1}};
    CK_OBJECT_HANDLE pubH, privH;
    f->C_GenerateKeyPair(s, &gen, pubT, 1, privT, 2, &pubH, &privH);
    log = soft().callLog();
    ASSERT_EQ(log.size(), 1u);
    auto types = [](const softtoken::testing::Attributes& a) {
        std::vector<CK_ATTRIBUTE_TYPE> out;
        for (const auto& x : a) out.push_back(x.type);
        return out;
    };
    EXPECT_EQ(types(log[0].tmpl), std::vector<CK_ATTRIBUTE_TYPE>{CKA_VERIFY});
    EXPECT_EQ(types(log[0].tmpl2), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_SIGN, CKA_KL_NEED_CONFIRM}));
    soft().clearCallLog();
    soft().enableCallLog(false);
    f->C_CloseSession(s);
    EXPECT_TRUE(soft().callLog().empty());
}

TEST_F(ControlsTest, CallersErrorQueueIsLeftAlone) {
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 42, "caller's own error");
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "12345678"), CKR_OK);
    auto keys = gostPair(s, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, Bytes());
    Bytes sig;
    EXPECT_EQ(sign(s, CKM_GOSTR3410, keys.second, Bytes(32, 1), &sig), CKR_OK);
    // A failing call into the cryptography as well.
    Bytes ukm(8, 0), peer(64, 1);
    CK_GOSTR3410_DERIVE_PARAMS p{CKD_NULL, peer.data(), 64, ukm.data(), 8};
    CK_MECHANISM m{CKM_GOSTR3410_DERIVE, &p, sizeof p};
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(f->C_DeriveKey(s, &m, keys.second, nullptr, 0, &h), CKR_MECHANISM_PARAM_INVALID);
    peer.assign(64, 0xff);  // not a curve point: the cryptography itself refuses
    ukm.assign(8, 1);
    EXPECT_NE(f->C_DeriveKey(s, &m, keys.second, nullptr, 0, &h), CKR_OK);
    unsigned long e = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(e), 42);
    EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace

namespace {

// klsoftctl works on the same folder from another process; the module re-reads
// what it changed.
TEST_F(ControlsTest, ControlToolChangesSeenByTheModule) {
    std::string env = "KLSOFT_STATE='" + soft().stateDir() + "' ";
    std::string out;
    ASSERT_EQ(runCommand(env + KLSOFT_CTL_PATH + " token 0 label=FromTool", &out), 0) << out;
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_EQ(memcmp(ti.label, "FromTool ", 9), 0);
    ASSERT_EQ(runCommand(env + KLSOFT_CTL_PATH + " token 0", &out), 0);
    EXPECT_NE(out.find("model=Kalvern Lum\n"), std::string::npos);
    EXPECT_NE(out.find("label=FromTool\n"), std::string::npos);
    EXPECT_EQ(runCommand(env + KLSOFT_CTL_PATH + " token 9 2>&1", &out), 1);
    EXPECT_NE(out.find("no slot 9"), std::string::npos);
    EXPECT_EQ(runCommand(env + KLSOFT_CTL_PATH + " token 0 colour=red 2>&1", &out), 1);
    EXPECT_NE(out.find("unknown token field 'colour'"), std::string::npos);
    // A command refused half-way leaves nothing behind.
    EXPECT_THROW(soft().control({"reader", "add", "Half", "colour=red"}), softtoken::testing::ControlError);
    EXPECT_EQ(soft().readers().size(), 1u);
}

}  // namespace

namespace {

// A damaged state file gives a coded error and a message, and the module can
// still be finalised.
TEST_F(ControlsTest, DamagedStateIsReportedNotFatal) {
    std::ofstream(soft().stateDir() + "/state") << "klsoft-state 1\nslot x41 1 1\nbogus record\n";
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_DEVICE_ERROR);
    try {
        soft().readers();
        ADD_FAILURE() << "no error";
    } catch (const softtoken::testing::ControlError& e) {
        EXPECT_NE(std::string(e.what()).find("unreadable token state"), std::string::npos) << e.what();
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    f = nullptr;  // finalised already
}

}  // namespace
