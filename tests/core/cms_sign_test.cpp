// CMS signing through the core: the shape of the message each option asks
// for, the errors in the order callers see them, co-signing, signing a given
// hash, and the signed challenge of authentication.
#include <algorithm>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "Hex.h"
#include "cms_fixture.h"

namespace coretest {
namespace {

using B = Pkcs11DeviceBase;

const std::string content = "The content of a signed message";

// The signer infos of a message.
std::vector<CMS_SignerInfo*> signerInfos(CMS_ContentInfo* message) {
    // The pointers are borrowed from the message's own signer-info stack, so they stay valid only
    // while the message lives and must not be freed.
    std::vector<CMS_SignerInfo*> infos;
    STACK_OF(CMS_SignerInfo)* stack = CMS_get0_SignerInfos(message);
    for (int k = 0; k < sk_CMS_SignerInfo_num(stack); ++k) infos.push_back(sk_CMS_SignerInfo_value(stack, k));
    return infos;
}

// The subjects' common names of the certificates a message carries, sorted
// (DER keeps a set in the order of the encodings).
std::vector<std::string> certificateNames(CMS_ContentInfo* message) {
    std::vector<std::string> names;
    // CMS_get1_certs hands back a new stack that the Ptr frees. When the message carries no
    // certificates the stack is null, sk_X509_num answers -1, and the loop does not run, which
    // gives an empty list.
    const Openssl::Ptr<STACK_OF(X509)> certificates(CMS_get1_certs(message));
    for (int k = 0; k < sk_X509_num(certificates.get()); ++k) {
        // The zeroed buffer yields "" when the subject has no common name. Longer names are cut to
        // fit the 256 bytes.
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certificates.get(), k)), NID_commonName,
                                  name, sizeof name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The embedded content, or "" for a detached message.
std::string embeddedContent(CMS_ContentInfo* message) {
    ASN1_OCTET_STRING** octets = CMS_get0_content(message);
    // A detached message has no octet string behind the returned slot, and a message without
    // content has no slot at all. Both read as "".
    if (!octets || !*octets) return "";
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*octets)),
                       static_cast<size_t>(ASN1_STRING_length(*octets)));
}

bool hasSignedAttribute(CMS_SignerInfo* signer, int nid) {
    // A start position of -1 searches from the first attribute. Any index of 0 or above means the
    // attribute is present.
    return CMS_signed_get_attr_by_NID(signer, nid, -1) >= 0;
}

// The content-type attribute a signer carries must name the content, id-data.
void expectContentTypeAttribute(CMS_SignerInfo* signer) {
    const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_contentType, -1);
    ASSERT_GE(index, 0);
    // Only the attribute's first value, index 0, is inspected.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->type, V_ASN1_OBJECT);
    EXPECT_EQ(OBJ_obj2nid(value->value.object), NID_pkcs7_data);
}

TEST_F(CmsTest, OptionsChooseTheShapeOfTheMessage) {
    // The eight cases cover every combination of the three options.
    const struct {
        bool detached, userCertificate, signTime;
    } cases[] = {{false, true, false}, {false, true, true}, {false, false, false}, {false, false, true},
                 {true, true, false},  {true, true, true},  {true, false, false},  {true, false, true}};
    for (const auto& shape : cases) {
        SCOPED_TRACE(testing::Message() << "detached " << shape.detached << ", user certificate "
                                        << shape.userCertificate << ", sign time " << shape.signTime);
        // The unrecognised option is passed in every case, so each successful sign shows that
        // unknown options are ignored rather than rejected.
        const std::string signedText = sign(gost(), content,
                                            {{"detached", shape.detached},
                                             {"addUserCertificate", shape.userCertificate},
                                             {"addSignTime", shape.signTime},
                                             {"unknown option", true}});
        // Base64 in lines of 64 characters, each ending with a newline.
        ASSERT_EQ(signedText.back(), '\n');
        // The final newline asserted above guarantees that find never returns npos here. Only the
        // last line may be shorter than 64. With 100 Base64 characters the text is 102 bytes. The
        // first line ends at 64, and 65 < 102, so its length is checked. The second ends at 101,
        // and 102 < 102 is false, so it is skipped.
        for (size_t start = 0, end; start < signedText.size(); start = end + 1) {
            end = signedText.find('\n', start);
            if (end + 1 < signedText.size()) {
                EXPECT_EQ(end - start, 64u);
            }
        }

        const auto message = parse(signedText);
        ASSERT_NE(message, nullptr);
        // CMS_is_detached answers 1 or 0, so the bool is mapped to those values.
        EXPECT_EQ(CMS_is_detached(message.get()), shape.detached ? 1 : 0);
        EXPECT_EQ(embeddedContent(message.get()), shape.detached ? "" : content);
        // The signer's certificate is carried only when addUserCertificate is set. The expected
        // list then holds just the signer's own name.
        EXPECT_EQ(certificateNames(message.get()), shape.userCertificate
                                                       ? std::vector<std::string>{gost().kind->name}
                                                       : std::vector<std::string>{});
        const std::vector<CMS_SignerInfo*> infos = signerInfos(message.get());
        ASSERT_EQ(infos.size(), 1u);
        // Adding the sign time makes the whole signed-attribute set appear, and the checks below
        // show that SMIME capabilities are left out of it.
        if (shape.signTime) {
            EXPECT_TRUE(hasSignedAttribute(infos[0], NID_pkcs9_messageDigest));
            EXPECT_TRUE(hasSignedAttribute(infos[0], NID_pkcs9_signingTime));
            EXPECT_FALSE(hasSignedAttribute(infos[0], NID_SMIMECapabilities));
            expectContentTypeAttribute(infos[0]);
        } else {
            // A count of -1 rather than 0 means the signer info has no signed-attribute set at
            // all, not an empty one.
            EXPECT_EQ(CMS_signed_get_attr_count(infos[0]), -1);
        }
        // Detached messages need the content handed back, and messages without the embedded
        // certificate need the signer's certificate passed to find the signer.
        EXPECT_TRUE(verify(signedText, shape.detached ? content : "", {},
                           shape.userCertificate ? std::vector<std::string>{}
                                                 : std::vector<std::string>{gost().certificate}));
    }
}

TEST_F(CmsTest, SigningErrorsComeInTheOrderOfTheChecks) {
    // This slot is treated as absent, as the "no device" case shows. Cases that still fail with
    // bad parameters on it prove their check runs first.
    const unsigned long noDevice = slot + 5;
    const auto hashOf = [](size_t bytes) {
        // The value is hex text for `bytes` bytes of 0x5a. hash32 has the valid length for the
        // gost() key, hashOf(31) is one byte short of it, and hashOf(20) serves as a handle that
        // matches no stored certificate.
        const std::string raw(bytes, '\x5a');
        return toHex(raw.begin(), raw.end());
    };
    const std::string hash32 = hashOf(32);
    const std::string attached = sign(gost(), content);
    // The root CA certificate is stored on the token without a private key, so its handle finds a
    // certificate but no key.
    const std::string keylessHandle = store(ca().rootCertificate(), 2);
    expectErrors({
        // Checked before the device is looked up.
        {"empty handle",
         [&] {
             first().sign(noDevice, "", {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_BAD_PARAMS, "(none)"},
        {"no data and no message",
         [&] {
             first().sign(noDevice, gost().handle, {}, "", "", boost::none, TesmondCore::DATA_FORMAT_PLAIN,
                          {});
         },
         KL_PC_BAD_PARAMS, "(none)"},
        {"no hash",
         [&] {
             first().sign(noDevice, gost().handle, {}, "", attached, boost::none,
                          TesmondCore::DATA_FORMAT_HASH, {});
         },
         KL_PC_BAD_PARAMS, "(none)"},
        {"no device",
         [&] {
             first().sign(noDevice, gost().handle, {}, content, "", boost::none,
                          TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_DEVICE_NOT_FOUND, ""},
        {"not logged in",
         [&] {
             // second() is the instance that has not logged in, while first() has.
             second().sign(slot, gost().handle, {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN,
                           {});
         },
         KL_PC_USER_NOT_LOGGED_IN, ""},
        {"unknown certificate",
         [&] {
             first().sign(slot, hashOf(20), {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_CERTIFICATE_NOT_FOUND, ""},
        {"certificate without a token key",
         [&] {
             first().sign(slot, keylessHandle, {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN,
                          {});
         },
         KL_PC_KEY_NOT_FOUND, ""},
        {"RSA key without a hash",
         [&] {
             // RSA keys must be given an explicit hash type, and boost::none gives none.
             first().sign(slot, rsa().handle, {}, content, "", boost::none, TesmondCore::DATA_FORMAT_PLAIN,
                          {});
         },
         KL_PC_BAD_PARAMS, "RSA key requires hash algorithm"},
        // The key's hash rule comes before every option.
        {"GOST key with an RSA hash",
         [&] {
             // Token hashing is requested together with a hash type, yet the GOST key's rule about
             // hash types is what gets reported.
             sign(gost(), hash32, {{"useHardwareHash", true}}, "", TesmondCore::DATA_FORMAT_HASH,
                  B::HASH_TYPE_SHA256);
         },
         KL_PC_BAD_PARAMS, "Do not specify hash algorithm when using GOST keys"},
        {"attached hash", [&] { sign(gost(), hash32, {}, attached, TesmondCore::DATA_FORMAT_HASH); },
         KL_PC_BAD_PARAMS, "Signature must be detached if hash is provided"},
        {"RSA key with token hashing",
         [&] {
             sign(rsa(), content, {{"useHardwareHash", true}});
         },
         KL_PC_BAD_PARAMS, "Hardware hash is not supported for RSA keys"},
        {"RSA key with a GOST hash",
         [&] { sign(rsa(), content, {}, "", TesmondCore::DATA_FORMAT_PLAIN, B::HASH_TYPE_GOST3411_12_256); },
         KL_PC_BAD_PARAMS, "Wrong hash algorithm"},
        {"unknown data format",
         [&] { sign(gost(), content, {}, "", static_cast<TesmondCore::DataFormat>(3)); }, KL_PC_BAD_PARAMS,
         "(none)"},
        {"data not Base64", [&] { sign(gost(), "not Base64!", {}, "", TesmondCore::DATA_FORMAT_BASE64); },
         KL_PC_BASE64_DECODE_FAILED, ""},
        {"hash not colon hex",
         [&] {
             // The message is detached here so that the attached-hash rule passes and the hex
             // decoding is what fails.
             sign(gost(), "zz:zz", {{"detached", true}}, "", TesmondCore::DATA_FORMAT_HASH);
         },
         KL_PC_BAD_PARAMS, "Cant decode hex string"},
        {"hash one byte short",
         [&] {
             sign(gost(), hashOf(31), {{"detached", true}}, "", TesmondCore::DATA_FORMAT_HASH);
         },
         KL_PC_DATA_LEN_RANGE, ""},
        {"message not CMS", [&] { sign(gost(), "", {}, "AAAAAAAA"); }, KL_PC_ASN1_ERROR, ""},
        {"extra certificate not a certificate",
         [&] {
             // The extra certificate text is decoded before anything else about it is checked.
             first().sign(slot, gost().handle, {"not a certificate"}, content, "", boost::none,
                          TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_BASE64_DECODE_FAILED, ""},
        // The signer's own certificate is added already.
        {"extra certificate twice",
         [&] {
             // The signer's certificate goes into the message by default, so passing it again as
             // an extra is a duplicate.
             first().sign(slot, gost().handle, {gost().certificate}, content, "", boost::none,
                          TesmondCore::DATA_FORMAT_PLAIN, {});
         },
         KL_PC_CMS_CERTIFICATE_ALREADY_PRESENT, ""},
    });
    // Nothing failed for good: the token still signs.
    EXPECT_TRUE(verify(sign(gost(), content)));
}

TEST_F(CmsTest, ExtraCertificatesFollowTheSigners) {
    // SHA-1 is given because the RSA key refuses to sign without a hash type.
    const std::string signedText =
        first().sign(slot, rsa().handle, {ca().intermediateCertificate(), ca().rootCertificate()}, content,
                     "", B::HASH_TYPE_SHA1, TesmondCore::DATA_FORMAT_PLAIN, {});
    const auto message = parse(signedText);
    ASSERT_NE(message, nullptr);
    // certificateNames sorts, so this checks which three certificates the message carries and not
    // the order they are stored in.
    EXPECT_EQ(certificateNames(message.get()),
              (std::vector<std::string>{"RSA", "Test Intermediate CA", "Test Root CA"}));
}

TEST_F(CmsTest, CoSigningAddsASignerAndKeepsTheRest) {
    // An attached message: the new signer signs the content it holds.
    const std::string attached = sign(gost(), content);
    // The loop also includes gost(), which co-signs its own message.
    for (const TokenSigner& signer : signers()) {
        SCOPED_TRACE(signer.kind->name);
        // Empty content plus an attached message makes the call co-sign the content that the
        // message already holds.
        const std::string coSigned = sign(signer, "", {{"addSignTime", true}}, attached);
        const auto message = parse(coSigned);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(embeddedContent(message.get()), content);
        const std::vector<CMS_SignerInfo*> infos = signerInfos(message.get());
        ASSERT_EQ(infos.size(), 2u);
        // The original signature, made without a sign time, keeps no signed attributes. The new
        // signer comes second and carries them.
        EXPECT_EQ(CMS_signed_get_attr_count(infos[0]), -1);
        expectContentTypeAttribute(infos[1]);
        // The signer's certificate once, whoever signs.
        std::vector<std::string> names = {gost().kind->name};
        // Identity is compared by address, so this relies on gost() referring to the same object
        // that signers() yields. Co-signing with the same certificate must not add it twice.
        if (&signer != &gost()) names.push_back(signer.kind->name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(certificateNames(message.get()), names);
        EXPECT_TRUE(verify(coSigned));
    }

    // A detached message: co-signed over the content given again.
    const std::string detached = sign(rsa(), content, {{"detached", true}});
    // A detached message is co-signed only when the content is passed again together with the
    // detached option.
    const std::string coSigned = sign(gost(), content, {{"detached", true}}, detached);
    EXPECT_EQ(signerInfos(parse(coSigned).get()).size(), 2u);
    EXPECT_TRUE(verify(coSigned, content));
    // A one-character change to the content makes the co-signed message fail, which shows the
    // signatures cover the content given.
    EXPECT_FALSE(verify(coSigned, content + "."));

    // A message of a content type that has no content to speak of is neither
    // embedded nor detached, so no co-signing fits it, with content or without.
    const std::string otherType = base64Of(std::string("\x30\x09\x06\x03\x2a\x03\x04\xa0\x02\x30\x00", 11));

    const char* const rule = "Can't add attached signature to detached or vice a versa";
    // Each call breaks the rule. Content or the detached option is given for an attached message,
    // content or its absence is given for a detached message without the option, or the other
    // message type is given in either form.
    const std::vector<std::function<void()>> againstTheRule = {
        [&] {
            sign(rsa(), content, {{"detached", true}}, attached);
        },
        [&] { sign(rsa(), content, {}, attached); },
        [&] {
            sign(rsa(), "", {{"detached", true}}, attached);
        },
        [&] { sign(rsa(), content, {}, detached); },
        [&] { sign(rsa(), "", {}, detached); },
        [&] {
            sign(rsa(), content, {{"detached", true}}, otherType);
        },
        [&] { sign(rsa(), "", {}, otherType); },
    };
    for (const auto& call : againstTheRule) {
        EXPECT_EQ(errorCodeOf(call), KL_PC_BAD_PARAMS);
        EXPECT_EQ(badParamsComment(call), rule);
        // Nothing is left queued for the next OpenSSL error to be taken for.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(CmsTest, AGivenHashIsSignedAsTheContentsDigestOfANewOrAnExistingMessage) {
    const struct {
        const TokenSigner* signer;
        const char* digest;
        // Only the RSA cases name a hash type. GOST keys take their hash from the key and reject
        // an explicit one.
        boost::optional<B::HashType> rsaHash;
    } cases[] = {
        {&signers()[0], "md_gost94", boost::none},      {&signers()[1], "md_gost12_256", boost::none},
        {&signers()[2], "md_gost12_512", boost::none},  {&signers()[3], "SHA1", B::HASH_TYPE_SHA1},
        {&signers()[3], "SHA512", B::HASH_TYPE_SHA512},
    };
    // Co-signed: a detached message of another signer, without signed attributes.
    const std::string existing = sign(signers()[1], content, {{"detached", true}});
    for (const auto& hashCase : cases) {
        // The digest is computed in software with the named OpenSSL digest, so the token signs a
        // value it did not hash itself.
        const std::vector<uint8_t> hash = digestOf(content, hashCase.digest);
        for (const bool signTime : {false, true}) {
            // An empty string asks for a new message, and the existing one asks for co-signing.
            for (const std::string& cms : {std::string(), existing}) {
                SCOPED_TRACE(testing::Message() << hashCase.digest << ", sign time " << signTime
                                                << (cms.empty() ? ", new" : ", co-signed"));
                const std::string signedText = sign(*hashCase.signer, toHex(hash.begin(), hash.end()),
                                                    {{"detached", true}, {"addSignTime", signTime}}, cms,
                                                    TesmondCore::DATA_FORMAT_HASH, hashCase.rsaHash);
                const auto message = parse(signedText);
                ASSERT_NE(message, nullptr);
                EXPECT_EQ(CMS_is_detached(message.get()), 1);
                const std::vector<CMS_SignerInfo*> infos = signerInfos(message.get());
                // A co-signed message keeps the existing signer and appends the new one last,
                // which is why infos.back() is checked.
                ASSERT_EQ(infos.size(), cms.empty() ? 1u : 2u);
                if (signTime)
                    expectContentTypeAttribute(infos.back());
                else
                    EXPECT_EQ(CMS_signed_get_attr_count(infos.back()), -1);
                // Verifying against the original content succeeds only if the given hash was used
                // as the content's digest.
                EXPECT_TRUE(verify(signedText, content));
                EXPECT_FALSE(verify(signedText, "another content"));
            }
        }
    }
}

TEST_F(CmsTest, TokenHashingIsUsedWhenAskedFor) {
    // Counting C_DigestInit calls tells whether any hashing happened on the token.
    const auto digestsOnToken = [this](const std::function<void()>& call) {
        return callsTo(tokenCalls(call), "C_DigestInit");
    };
    std::string software;
    std::string hardware;
    // Without useHardwareHash, signing does all hashing in software even when signed attributes
    // must be hashed.
    EXPECT_EQ(digestsOnToken([&] { software = sign(gost(), content, {{"addSignTime", true}}); }), 0u);
    // The content and the signed attributes.
    EXPECT_EQ(digestsOnToken([&] {
                  hardware = sign(gost(), content, {{"addSignTime", true}, {"useHardwareHash", true}});
              }),
              2u);
    // Verification with default options does not hash on the token, even for a message made with
    // token hashing.
    EXPECT_EQ(digestsOnToken([&] {
                  EXPECT_TRUE(verify(software));
                  EXPECT_TRUE(verify(hardware));
              }),
              0u);
}

TEST_F(CmsTest, AuthenticationSignsTheSaltAndFreshTokenRandomness) {
    const std::string salt = "abc";
    const std::string signedText = first().authenticate(slot, gost().handle, salt);
    const auto message = parse(signedText);
    ASSERT_NE(message, nullptr);
    const std::string challenge = embeddedContent(message.get());
    // After the 3-byte salt come 95 characters of hex digits and colons. That length fits 32 bytes
    // written as two digits each, joined by 31 colons.
    ASSERT_EQ(challenge.size(), 98u);
    EXPECT_EQ(challenge.substr(0, 3), salt);
    EXPECT_NO_THROW(fromHex<std::vector<uint8_t>>(challenge.substr(3)));
    EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef:", 3), std::string::npos);
    EXPECT_EQ(certificateNames(message.get()), std::vector<std::string>{gost().kind->name});
    // The challenge is signed without signed attributes, so the signature covers the challenge
    // directly.
    EXPECT_EQ(CMS_signed_get_attr_count(signerInfos(message.get())[0]), -1);
    EXPECT_TRUE(verify(signedText));
    // Fresh randomness every time.
    EXPECT_NE(embeddedContent(parse(first().authenticate(slot, gost().handle, salt)).get()), challenge);

    // Authentication passes no hash type, so an RSA key always fails with the RSA hash rule.
    EXPECT_EQ(badParamsComment([&] { first().authenticate(slot, rsa().handle, salt); }),
              "RSA key requires hash algorithm");
    EXPECT_EQ(errorCodeOf([&] { second().authenticate(slot, gost().handle, salt); }),
              KL_PC_USER_NOT_LOGGED_IN);
    // An empty salt or an empty handle is rejected even for the absent slot, so both are checked
    // before the device is looked up.
    for (const auto& empty :
         {std::make_pair(std::string(), gost().handle), std::make_pair(salt, std::string())})
        EXPECT_EQ(errorCodeOf([&] { first().authenticate(slot + 5, empty.second, empty.first); }),
                  KL_PC_BAD_PARAMS);
}

}  // namespace
}  // namespace coretest
