// The engine against the software token: token digests, CMS signing with token
// keys checked by the openssl command line, and decryption of messages the
// command line encrypts for token keys.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "engine_test_util.h"
#include "libp11.h"
#include "softtoken_fixture.h"

namespace {

using namespace kltest;
using softtoken::testing::CallRecord;

// A token key kind: the trace name, the OpenSSL key NID, the PKCS#11 key type used for generation,
// the DER parameter bytes handed to keygen (hashParams is empty for 2001 and is passed as null),
// and the digest NID used for certificates and hashes.
struct KeyKind {
    const char* name;
    int nid;
    CK_KEY_TYPE keyType;
    Bytes paramSet;
    Bytes hashParams;
    int digestNid;
};

// The first two kinds share paramSet and key type and differ in hash parameters and digest; the
// 512-bit kind uses the vendor key type CKK_KL_GOSTR3410_512.
const KeyKind kKinds[] = {
    {"2001",
     NID_id_GostR3410_2001,
     CKK_GOSTR3410,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
     {},
     NID_id_GostR3411_94},
    {"2012-256",
     NID_id_GostR3410_2012_256,
     CKK_GOSTR3410,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02},
     NID_id_GostR3411_2012_256},
    {"2012-512",
     NID_id_GostR3410_2012_512,
     CKK_KL_GOSTR3410_512,
     {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
     {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03},
     NID_id_GostR3411_2012_512},
};

// A self-signed certificate over the key, signed with it.
Openssl::Ptr<X509> selfSigned(EVP_PKEY* key, int digestNid) {
    // Version value 2 makes an X.509 v3 certificate; subject and issuer are the same name,
    // validity runs from an hour before now to an hour after, and a failure to set the key or to
    // sign returns null.
    Openssl::Ptr<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("klgost test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    if (!X509_set_pubkey(cert.get(), key) || !X509_sign(cert.get(), key, EVP_get_digestbynid(digestNid)))
        return nullptr;
    return cert;
}

// A missing file reads as an empty vector, which then fails the comparison.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

class TokenEngine : public softtoken::testing::SoftTokenTest {
protected:
    // Loads the software token module, takes the first slot, opens a session and logs in as user
    // so token keys can be generated and used; dir_ is a name prefix, not a directory, so files
    // land as klgost-data, klgost-cert.pem and so on in the token's state directory.
    void SetUp() override {
        engine_ = klgostEngine();
        ctx_ = PKCS11_CTX_new();
        ASSERT_EQ(PKCS11_CTX_load(ctx_, modulePath().c_str()), 0);
        ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &slots_, &count_), 0);
        ASSERT_GT(count_, 0u);
        slot_ = &slots_[0];
        ASSERT_NE(slot_->token, nullptr);
        ASSERT_EQ(PKCS11_open_session(slot_), 0);
        ASSERT_EQ(PKCS11_login(slot_, 0, "12345678"), 0);
        dir_ = soft().stateDir() + "/klgost-";
    }
    // The engine is reset before the PKCS#11 context is unloaded, so it no longer holds session
    // data from the slots being released.
    void TearDown() override {
        setHashType(0);
        setSession(nullptr);
        if (ctx_) {
            if (slots_) PKCS11_release_all_slots(ctx_, slots_, count_);
            PKCS11_CTX_unload(ctx_);
            PKCS11_CTX_free(ctx_);
        }
    }

    // Generates a key pair on the token and answers its OpenSSL key (owned by the token library).
    EVP_PKEY* tokenKey(const KeyKind& kind, unsigned char idByte, int flags = 0) {
        // The 20-byte id is made of idByte alone, so each key in a test needs its own idByte for
        // the lookup to find the key just generated.
        const Bytes id(20, idByte);
        PKCS11_keygen_attr_st attr{};
        attr.key_type = kind.keyType;
        attr.gost_params = kind.paramSet.data();
        attr.gost_params_len = kind.paramSet.size();
        // An empty hashParams is passed as a null pointer with length 0.
        attr.hash_params = kind.hashParams.empty() ? nullptr : kind.hashParams.data();
        attr.hash_params_len = kind.hashParams.size();
        attr.id = id.data();
        attr.id_len = id.size();
        attr.label = "klgost test";
        attr.flags = flags;
        // A failed generation or lookup returns nullptr, which each caller asserts on.
        if (PKCS11_generate_GOST_key(slot_->token, &attr) != 0) return nullptr;
        PKCS11_KEY* key =
            PKCS11_find_key_by_id(slot_->token, const_cast<unsigned char*>(id.data()), id.size());
        return key ? PKCS11_get_private_key(key) : nullptr;
    }

    // Token hashing on the slot's session for the next operations.
    void hashOnToken() {
        // The session data goes in before the mode switch; in mode 1 with no session, digest init
        // fails with KLGE_R_NO_SESSION, as the failure test shows.
        setSession(PKCS11_get_kl_ge_session_data(slot_));
        setHashType(1);
    }

    size_t countCalls(const std::string& function) {
        size_t n = 0;
        // The comparison adds 1 for each matching record.
        for (const CallRecord& c : soft().callLog()) n += c.function == function;
        return n;
    }

    // Output is discarded; the return is std::system's status, which is 0 when the command
    // succeeded.
    int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    Openssl::Ptr<ENGINE> engine_;
    PKCS11_CTX* ctx_ = nullptr;
    PKCS11_SLOT* slots_ = nullptr;
    unsigned int count_ = 0;
    PKCS11_SLOT* slot_ = nullptr;
    std::string dir_;
};

// Shared input for the digests, signatures and encryption in these tests.
const Bytes kMessage = bytesOf("A message signed and encrypted through the klgost engine.\n");

TEST_F(TokenEngine, TokenDigestsEqualSoftwareOnesWithCopyThenFinalise) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const EVP_MD* md = EVP_get_digestbynid(kind.digestNid);
        // The reference is computed with gost-engine before token hashing is switched on.
        const Bytes expected = digest(md, gost(), kMessage);
        hashOnToken();
        soft().enableCallLog();
        soft().clearCallLog();
        // The default method now hashes on the token, so one digest makes one C_DigestFinal call.
        EXPECT_EQ(hexOf(digest(md, nullptr, kMessage)), hexOf(expected));
        EXPECT_EQ(countCalls("C_DigestFinal"), 1u);

        Openssl::Ptr<EVP_MD_CTX> original(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
        ASSERT_TRUE(EVP_DigestInit_ex(original.get(), md, nullptr));
        ASSERT_TRUE(EVP_DigestUpdate(original.get(), kMessage.data(), kMessage.size()));
        ASSERT_TRUE(EVP_MD_CTX_copy_ex(copy.get(), original.get()));
        // A mode change while the contexts live does not move them off the token.
        setHashType(0);
        Bytes a(EVP_MD_size(md)), b(EVP_MD_size(md));
        ASSERT_TRUE(EVP_DigestFinal_ex(copy.get(), a.data(), nullptr));
        ASSERT_TRUE(EVP_DigestFinal_ex(original.get(), b.data(), nullptr));
        EXPECT_EQ(hexOf(a), hexOf(expected));
        EXPECT_EQ(hexOf(b), hexOf(expected));
        EXPECT_EQ(countCalls("C_DigestFinal"), 2u);  // one for the pair
    }
}

// A token function to fail, the return value to fail it with, and the function text the KLGE error
// must carry.
struct DigestFailureCase {
    const char* function;
    CK_RV rv;
    const char* reportedAs;
};

TEST_F(TokenEngine, TokenDigestFailuresAreReported) {
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    // Mode 1 without hashOnToken: nothing in this test has handed over session data yet, so the
    // engine has no session to hash on.
    setHashType(1);
    soft().enableCallLog();
    soft().clearCallLog();
    ERR_clear_error();
    Openssl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EXPECT_FALSE(EVP_DigestInit_ex(ctx.get(), md, nullptr));  // no session handed over
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), KLGE_R_NO_SESSION);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), get_KLGE_lib_error_code());
    // The refusal happens before any call reaches the token.
    EXPECT_EQ(countCalls("C_DigestInit"), 0u);

    hashOnToken();
    for (const DigestFailureCase& c :
         {DigestFailureCase{"C_DigestInit", CKR_DEVICE_ERROR, "digest_init"},
          DigestFailureCase{"C_DigestUpdate", CKR_DEVICE_REMOVED, "digest_update"},
          DigestFailureCase{"C_DigestFinal", CKR_FUNCTION_FAILED, "digest_final"}}) {
        SCOPED_TRACE(c.function);
        soft().clearFaults();
        // One fault at a time: the error reason must be the conversion of that return value, and
        // the function text must name the digest stage that failed.
        soft().addFault(c.function, c.rv);
        ERR_clear_error();
        EXPECT_TRUE(digest(md, nullptr, kMessage).empty());
        const char* func = nullptr;
        unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_GET_LIB(e), get_KLGE_lib_error_code());
        EXPECT_EQ(ERR_GET_REASON(e), kl_ge_convert_p11_err(c.rv));
        EXPECT_STREQ(func, c.reportedAs);
        // Leave no digest open on the session for the next case.
        soft().clearFaults();
        // Reopening the session and logging in again gives a session without the failed digest's
        // state, and its data is then handed to the engine again.
        PKCS11_open_session(slot_);
        PKCS11_login(slot_, 0, "12345678");
        hashOnToken();
    }
}

// A token that answers CKR_OK without writing its outputs (the software
// token's fault rule with the result 0): the engine hands over zeroed
// buffers, so the digest and the signature read as zeros, and a session
// information left unwritten names slot 0. klgost_token_tests_valgrind
// reports a read of what the token left unwritten.
TEST_F(TokenEngine, OutputsTheTokenLeavesUnwrittenReadAsZeros) {
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    hashOnToken();
    soft().addFault("C_DigestFinal", CKR_OK);
    EXPECT_EQ(hexOf(digest(md, nullptr, kMessage)), hexOf(Bytes(32, 0)));
    soft().clearFaults();
    // Back to software hashing before the signing half of the test.
    setHashType(0);

    EVP_PKEY* key = tokenKey(kKinds[1], 0x60);
    ASSERT_NE(key, nullptr);
    const Bytes hash = digest(md, nullptr, kMessage);
    const auto sign = [&] {
        Openssl::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
        // The caller's buffer starts as 0xA5 bytes, so zeros in the result come from the engine's
        // buffer and not from this one.
        Bytes signature(64, 0xA5);
        size_t length = signature.size();
        EXPECT_EQ(EVP_PKEY_sign_init(context.get()), 1);
        EXPECT_EQ(EVP_PKEY_sign(context.get(), signature.data(), &length, hash.data(), hash.size()), 1);
        signature.resize(length);
        return signature;
    };
    // Even with the session information left unwritten, signing must succeed, and gost-engine
    // verifies the result below.
    soft().addFault("C_GetSessionInfo", CKR_OK);
    const Bytes signature = sign();
    Openssl::Ptr<EVP_PKEY_CTX> verify(EVP_PKEY_CTX_new(key, gost()));
    ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);
    soft().clearFaults();

    soft().addFault("C_Sign", CKR_OK);
    EXPECT_EQ(hexOf(sign()), hexOf(Bytes(64, 0)));
}

// A token that answers CKR_OK with an output length beyond the room it was
// given (the software token's length rules: one past, far past, 0xFFFFFFFF,
// CK_UNAVAILABLE_INFORMATION): each output the engine reads is refused with a
// coded KLGE error, and the caller's length is left as it was, so no byte
// past the token's output reaches a signature or a key. Under valgrind
// (klgost_token_tests_valgrind) and the sanitizer pass a read past a buffer
// is reported too.
TEST_F(TokenEngine, OverlongOutputsOfTheTokenAreRefused) {
    // The key, its certificate and a message encrypted to it feed the signing and unwrap rows
    // below.
    EVP_PKEY* key = tokenKey(kKinds[1], 0x70);
    ASSERT_NE(key, nullptr);
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    const Bytes hash = digest(md, nullptr, kMessage);
    Openssl::Ptr<X509> cert = selfSigned(key, kKinds[1].digestNid);
    ASSERT_NE(cert, nullptr);
    // The envelope is built in-process: CMS_PARTIAL defers finalising until the recipient has been
    // added with CMS_KEY_PARAM, and CMS_final then encrypts the content.
    Openssl::Ptr<CMS_ContentInfo> message(
        CMS_encrypt(nullptr, nullptr, EVP_get_cipherbynid(NID_id_Gost28147_89), CMS_BINARY | CMS_PARTIAL));
    ASSERT_NE(message, nullptr);
    ASSERT_NE(CMS_add1_recipient_cert(message.get(), cert.get(), CMS_KEY_PARAM), nullptr);
    Openssl::Ptr<BIO> content(BIO_new_mem_buf(kMessage.data(), kMessage.size()));
    ASSERT_TRUE(CMS_final(message.get(), content.get(), nullptr, CMS_BINARY));

    // True only when signing is refused and length still holds the 64 it started with, so no
    // overlong length reached the caller.
    const auto sign = [&] {
        Openssl::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
        Bytes signature(64);
        size_t length = signature.size();
        return EVP_PKEY_sign_init(context.get()) == 1 &&
               EVP_PKEY_sign(context.get(), signature.data(), &length, hash.data(), hash.size()) != 1 &&
               length == signature.size();
    };
    // On a token of type 4 a key without confirmation signs through the vendor's entries.
    const auto signOnTypeFour = [&] {
        soft().setTokenField(0, "type", "4");
        const bool refused = sign();
        // Type 1 is restored so later rows run on the usual token type.
        soft().setTokenField(0, "type", "1");
        return refused;
    };
    // Expected reasons: a length past the room reads as a device error, while
    // CK_UNAVAILABLE_INFORMATION reads as an invalid attribute type on attribute rows and as a
    // device error on signature rows.
    const int deviceError = kl_ge_convert_p11_err(CKR_DEVICE_ERROR);
    const int noValue = kl_ge_convert_p11_err(CKR_ATTRIBUTE_TYPE_INVALID);
    // Each row names the token function whose output length is falsified, the attribute it applies
    // to when that function is C_GetAttributeValue, the function text and reasons expected, and
    // the operation that must be refused.
    const struct {
        const char* what;
        const char* function;
        std::optional<CK_ATTRIBUTE_TYPE> attribute;
        const char* reportedAs;
        int reason;             // of a length past the room
        int unavailableReason;  // of CK_UNAVAILABLE_INFORMATION
        std::function<bool()> refused;
    } kinds[] = {
        {"signature", "C_Sign", std::nullopt, "sign", deviceError, deviceError, sign},
        {"vendor's signature", "EX_SignWithoutConfirmation", std::nullopt, "sign", deviceError, deviceError,
         signOnTypeFour},
        {"confirmation flag", "C_GetAttributeValue", CKA_KL_NEED_CONFIRM, "sign", deviceError, noValue,
         signOnTypeFour},
        {"unwrapped key", "C_GetAttributeValue", CKA_VALUE, "unwrap", deviceError, noValue,
         [&] {
             Openssl::Ptr<BIO> out(BIO_new(BIO_s_mem()));
             return CMS_decrypt(message.get(), key, cert.get(), nullptr, out.get(),
                                CMS_BINARY | CMS_DEBUG_DECRYPT) != 1 &&
                    BIO_pending(out.get()) == 0;
         }},
        {"token digest", "C_DigestFinal", std::nullopt, "digest_final", KLGE_R_DIGEST_TOO_LONG,
         KLGE_R_DIGEST_TOO_LONG,
         [&] {
             hashOnToken();  // the last kind: token hashing stays until the test ends
             return digest(md, nullptr, kMessage).empty();
         }},
    };
    for (const auto& kind : kinds) {
        // Four lengths per row, 20 cases in all; only the last is CK_UNAVAILABLE_INFORMATION,
        // which selects the row's unavailableReason.
        for (const auto& [length, unavailable] : {std::pair<const char*, bool>{"+1", false},
                                                  {"+4096", false},
                                                  {"0xFFFFFFFF", false},
                                                  {"0xFFFFFFFFFFFFFFFF", true}}) {
            SCOPED_TRACE(std::string(kind.what) + ", length " + length);
            ERR_clear_error();
            // The fault is cleared right after the operation and before the error is read, so it
            // cannot reach the next case.
            soft().addLengthFault(kind.function, length, kind.attribute);
            EXPECT_TRUE(kind.refused());
            soft().clearFaults();
            const char* func = nullptr;
            const unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
            EXPECT_EQ(ERR_GET_LIB(e), get_KLGE_lib_error_code());
            EXPECT_EQ(ERR_GET_REASON(e), unavailable ? kind.unavailableReason : kind.reason);
            EXPECT_STREQ(func, kind.reportedAs);
            // No object may stay behind on the session, such as a half-unwrapped key.
            EXPECT_EQ(soft().liveSessionObjects(), 0u);
        }
    }
}

// CMS_sign with token keys; the openssl command line with the gost engine verifies.
TEST_F(TokenEngine, CmsSignaturesOfTokenKeysVerifyWithGostEngine) {
    // The data file is written once, while cert.pem is rewritten for each key kind.
    writeFile(dir_ + "data", kMessage);
    // Id bytes 1, 2 and 3 keep the keys of the three kinds apart on the token.
    unsigned char idByte = 1;
    for (const auto& kind : kKinds) {
        EVP_PKEY* key = tokenKey(kind, idByte++);
        ASSERT_NE(key, nullptr) << kind.name;
        Openssl::Ptr<X509> cert = selfSigned(key, kind.digestNid);
        ASSERT_NE(cert, nullptr) << kind.name;
        {
            Openssl::Ptr<BIO> pem(BIO_new_file((dir_ + "cert.pem").c_str(), "w"));
            PEM_write_bio_X509(pem.get(), cert.get());
        }
        // Each kind is signed twice, once with software hashing and once with the digest on the
        // token; the call log shows which path was used.
        for (bool tokenHash : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (tokenHash ? ", token hashing" : ", software hashing"));
            soft().enableCallLog();
            soft().clearCallLog();
            if (tokenHash) hashOnToken();
            Openssl::Ptr<BIO> in(BIO_new_mem_buf(kMessage.data(), kMessage.size()));
            Openssl::Ptr<CMS_ContentInfo> cms(
                CMS_sign(cert.get(), key, nullptr, in.get(), CMS_BINARY | CMS_DETACHED));
            ASSERT_NE(cms, nullptr);
            // Hashing returns to software right after signing, so the next round starts in mode 0.
            setHashType(0);
            // Signing goes through the token's C_Sign in both modes; C_DigestFinal appears only
            // when token hashing was on.
            EXPECT_GE(countCalls("C_Sign"), 1u);
            EXPECT_EQ(countCalls("C_DigestFinal") > 0, tokenHash);
            {
                Openssl::Ptr<BIO> out(BIO_new_file((dir_ + "sig.der").c_str(), "wb"));
                ASSERT_TRUE(i2d_CMS_bio(out.get(), cms.get()));
            }
            // gost-engine, in a separate process, verifies the detached signature against the
            // data, with the self-signed certificate as its own trust anchor; -purpose any accepts
            // the certificate for any purpose.
            EXPECT_EQ(run("openssl cms -verify -engine gost -binary -inform DER -in " + dir_ +
                          "sig.der -content " + dir_ + "data -CAfile " + dir_ +
                          "cert.pem -purpose any -out " + dir_ + "verified"),
                      0);
            // The verified content must come back byte for byte.
            EXPECT_EQ(readFile(dir_ + "verified"), kMessage);
        }
    }
}

// On token type 4, keys without confirmation sign through the vendor's entries,
// keys with it through C_Sign; gost-engine verifies both signatures.
TEST_F(TokenEngine, TokenTypeFourSigningPaths) {
    // Both cases run on token type 4.
    soft().setTokenField(0, "type", "4");
    // Without confirmation the vendor's entries sign and C_Sign is never called; with
    // PKCS11_KEYGEN_NEED_CONFIRM the signature goes through C_Sign once.
    struct Case {
        const char* name;
        int flags;
        size_t cSignCalls;
    } cases[] = {{"no confirmation", 0, 0}, {"confirmation", PKCS11_KEYGEN_NEED_CONFIRM, 1}};
    unsigned char idByte = 0x20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EVP_PKEY* key = tokenKey(kKinds[1], idByte++, c.flags);
        ASSERT_NE(key, nullptr);
        soft().enableCallLog();
        soft().clearCallLog();
        Openssl::Ptr<EVP_PKEY_CTX> sign(EVP_PKEY_CTX_new(key, nullptr));
        // The hash is computed in software mode, since no hashOnToken precedes it in this test.
        const Bytes hash = digest(EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr, kMessage);
        Bytes sig(64);
        size_t len = sig.size();
        ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
        ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &len, hash.data(), hash.size()), 1);
        EXPECT_EQ(countCalls("C_Sign"), c.cSignCalls);
        // The verifying context names gost() explicitly, so gost-engine checks the token's
        // signature.
        Openssl::Ptr<EVP_PKEY_CTX> verify(EVP_PKEY_CTX_new(key, gost()));
        ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), len, hash.data(), hash.size()), 1);
    }
}

// Messages the openssl command line encrypts for a token key's certificate decrypt on the token.
TEST_F(TokenEngine, CmsDecryptionWithTokenKeys) {
    writeFile(dir_ + "data", kMessage);
    unsigned char idByte = 0x40;
    // Only the 2001 and 2012-256 kinds are encrypted to here.
    for (const auto& kind : {kKinds[0], kKinds[1]}) {
        SCOPED_TRACE(kind.name);
        EVP_PKEY* key = tokenKey(kind, idByte++);
        ASSERT_NE(key, nullptr);
        Openssl::Ptr<X509> cert = selfSigned(key, kind.digestNid);
        ASSERT_NE(cert, nullptr);
        {
            Openssl::Ptr<BIO> pem(BIO_new_file((dir_ + "cert.pem").c_str(), "w"));
            PEM_write_bio_X509(pem.get(), cert.get());
        }
        // The command line with gost-engine builds the envelope for the certificate using the GOST
        // 28147-89 cipher.
        ASSERT_EQ(run("openssl cms -encrypt -engine gost -binary -gost89 -in " + dir_ +
                      "data -outform DER -out " + dir_ + "env.der " + dir_ + "cert.pem"),
                  0);
        // Reads the envelope afresh on each call, so the failing attempt below parses its own
        // copy.
        auto decrypt = [&](BIO* out) {
            Openssl::Ptr<BIO> in(BIO_new_file((dir_ + "env.der").c_str(), "rb"));
            Openssl::Ptr<CMS_ContentInfo> cms(d2i_CMS_bio(in.get(), nullptr));
            // The debug flag lets a failing key decryption surface instead of a random key.
            return cms &&
                   CMS_decrypt(cms.get(), key, cert.get(), nullptr, out, CMS_BINARY | CMS_DEBUG_DECRYPT);
        };
        soft().enableCallLog();
        soft().clearCallLog();
        Openssl::Ptr<BIO> out(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(decrypt(out.get()));
        char* data = nullptr;
        long len = BIO_get_mem_data(out.get(), &data);
        EXPECT_EQ(Bytes(data, data + len), kMessage);
        // Exactly one unwrap runs on the token, and no session object is left after it.
        EXPECT_EQ(countCalls("C_UnwrapKey"), 1u);
        EXPECT_EQ(soft().liveSessionObjects(), 0u);

        // A failing unwrap leaves no session key behind.
        soft().addFault("C_UnwrapKey", CKR_WRAPPED_KEY_INVALID);
        ERR_clear_error();
        Openssl::Ptr<BIO> failed(BIO_new(BIO_s_mem()));
        EXPECT_FALSE(decrypt(failed.get()));
        EXPECT_EQ(soft().liveSessionObjects(), 0u);
        bool unwrapReported = false;
        const char* func = nullptr;
        // The whole queue is drained, and any KLGE entry with the function text unwrap counts,
        // wherever it sits among the entries.
        while (unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr))
            unwrapReported |=
                ERR_GET_LIB(e) == get_KLGE_lib_error_code() && func && std::string(func) == "unwrap";
        EXPECT_TRUE(unwrapReported);
        // Faults are cleared so the next kind decrypts normally.
        soft().clearFaults();
    }
}

// Software GOST keys keep gost-engine's behaviour: CMS encryption round trip.
TEST_F(TokenEngine, SoftwareKeysDecryptWithGostEngine) {
    // These keys have no token behind them; encryption and decryption both run in-process, and
    // CMS_DEBUG_DECRYPT makes a failed key decryption fail the call.
    for (const auto& kind : {kKinds[0], kKinds[1]}) {
        SCOPED_TRACE(kind.name);
        Openssl::Ptr<EVP_PKEY> key = softwareKey(kind.nid);
        Openssl::Ptr<X509> cert = selfSigned(key.get(), kind.digestNid);
        ASSERT_NE(cert, nullptr);
        Openssl::Ptr<CMS_ContentInfo> cms(CMS_encrypt(
            nullptr, nullptr, EVP_get_cipherbynid(NID_id_Gost28147_89), CMS_BINARY | CMS_PARTIAL));
        ASSERT_NE(cms, nullptr);
        ASSERT_NE(CMS_add1_recipient_cert(cms.get(), cert.get(), CMS_KEY_PARAM), nullptr);
        Openssl::Ptr<BIO> in(BIO_new_mem_buf(kMessage.data(), kMessage.size()));
        ASSERT_TRUE(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY));
        Openssl::Ptr<BIO> out(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(),
                                CMS_BINARY | CMS_DEBUG_DECRYPT));
        char* data = nullptr;
        long len = BIO_get_mem_data(out.get(), &data);
        EXPECT_EQ(Bytes(data, data + len), kMessage);
    }
}

}  // namespace
