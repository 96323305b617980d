// Certificates from page text and from token records: parsing, handles and
// every read the core makes.
#include <openssl/err.h>
#include <openssl/sha.h>

#include <random>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/regex.hpp>

#include "Certificate.h"
#include "Hex.h"
#include "object_test_support.h"

using namespace objtest;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

namespace {

// Hex form of the SHA-1 digest of the given bytes; the handle tests compare against it, so a
// text-parsed certificate's handle is expected to be this digest of its DER encoding.
std::string sha1Hex(const std::vector<unsigned char>& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    return toHex(digest, digest + sizeof digest);
}

// The next search starts after the inserted text, so a replacement that contains `from` is not
// rescanned. For example, replacing "\n" by "\r\n   \t" would otherwise find its own newline and
// never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each form must give a certificate equal to the PEM one. Its handle must be the SHA-1 of its DER,
// and its id must be empty because page text carries no id.
TEST(CertificateText, EveryAcceptedFormGivesTheSameCertificate) {
    const Openssl::Ptr<X509> cert = makeCertificate({});
    CertSpec otherSpec;
    otherSpec.serialHex = "77";
    // Serial 77 differs from the default 01A2, so the two-block form can show that the last block
    // is the one kept.
    const Openssl::Ptr<X509> other = makeCertificate(otherSpec);
    const std::string armoured = pem(cert.get());
    const std::string body = base64Body(armoured);

    const std::vector<std::pair<const char*, std::string>> forms = {
        {"PEM", armoured},
        {"bare Base64 on one line", body},
        {"CR LF line ends and indented lines", "  " + replaceAll(armoured, "\n", "\r\n   \t")},
        {"text around the block", "Certificate follows:\n" + armoured + "that was it\n"},
        {"the last of two blocks", pem(other.get()) + armoured},
        {"a label with dashes", replaceAll(armoured, "CERTIFICATE", "X509-TRUSTED-CERTIFICATE")},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        Certificate parsed(form.second, 0);
        // X509_cmp returns 0 only for certificates with the same content, so pointer identity is
        // not what is checked.
        EXPECT_EQ(X509_cmp(parsed.x509(), cert.get()), 0);
        EXPECT_EQ(parsed.handle(), sha1Hex(der(cert.get())));
        EXPECT_TRUE(parsed.getId().empty());
    }
}

// Each case expects a specific error code. The category case passes junk text and still expects
// the category code, so the category is checked before the text is touched. Binary DER fails at
// the Base64 step. Empty, white-space and non-certificate Base64 texts get past Base64 and fail as
// ASN.1.
TEST(CertificateText, RejectedTextsRaiseTheirCodes) {
    const Openssl::Ptr<X509> cert = makeCertificate({});
    const std::vector<unsigned char> bytes = der(cert.get());
    const std::string binary(bytes.begin(), bytes.end());
    const std::string armoured = pem(cert.get());

    struct Case {
        const char* name;
        std::string text;
        unsigned long category;
        int code;
    };
    // The expected codes come from default-constructed exceptions, so the test follows whatever
    // code each class carries.
    const int asn1Code = Asn1ErrorException().errorCode();
    const std::vector<Case> cases = {
        {"category above 3, checked before the text", "not a certificate", 4,
         WrongCertificateCategoryException().errorCode()},
        {"not Base64", "this is not Base64!", 0, Base64DecodeException().errorCode()},
        {"binary DER", binary, 0, Base64DecodeException().errorCode()},
        {"empty text", "", 0, asn1Code},
        {"white space only", " \r\n\t ", 0, asn1Code},
        {"Base64 of bytes that are no certificate", "AAECAwQF", 0, asn1Code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // errorCodeOf answers 0 when nothing is thrown, so a text that is wrongly accepted fails
        // the comparison instead of passing silently.
        EXPECT_EQ(errorCodeOf([&] { Certificate(c.text, c.category); }), c.code);
    }
    // The ASN.1 failure of an empty text must also be catchable as an OpensslException.
    EXPECT_THROW(Certificate("", 0), OpensslException);
}

// The armour patterns the stripping replaced: they find the same lines but
// backtrack, and run out of stack on long armour lines.
std::string strippedByPatterns(std::string text) {
    // With match_continuous the header match must begin at the start of the text, and the greedy
    // ".*" reaches as far as a marker can close. The label allows single dashes between runs of
    // other characters, but never two dashes in a row.
    static const boost::regex header(".*-----BEGIN[^-]*(-[^-]+)*-----");
    static const boost::regex footer("-----END[^-]*(-[^-]+)*-----.*");
    boost::smatch match;
    if (boost::regex_search(text, match, header, boost::match_continuous))
        text.erase(static_cast<size_t>(match.position()), static_cast<size_t>(match.length()));
    // The footer is searched anywhere, and the leftmost match is erased together with everything
    // after it.
    if (boost::regex_search(text, match, footer))
        text.erase(static_cast<size_t>(match.position()), static_cast<size_t>(match.length()));
    return text;
}

// The production stripper and the backtracking patterns must agree, first on hand cases and then
// on random texts.
TEST(CertificateText, ArmourStrippingKeepsWhatTheLinePatternsAccepted) {
    const struct {
        const char* text;
        const char* stripped;
    } cases[] = {
        {"-----BEGINX-----body-----ENDX-----", "body"},
        {"before-----BEGINA-B-C-----body-----ENDA-B-C-----after", "body"},
        {"-----BEGIN-----a-----BEGINb-----body-----ENDc-----d-----ENDe-----", "body"},
        {"-----BEGINa--b-----body", "-----BEGINa--b-----body"},  // a double dash ends no label
        {"-----BEGINa-----BEGINb--c-----body",
         "BEGINb--c-----body"},  // the closing dashes are the next marker's
        {"-----BEGINa-", "-----BEGINa-"},
        {"-----BEGINa----", "-----BEGINa----"},
        {"-----BEGINa------body", "-body"},
        {"body-----ENDa--b-----x-----ENDc-----y", "body-----ENDa--b-----x"},
        {"body-----END", "body-----END"},
        {"------BEGINa-----body------ENDb-----", "body-"},
        {"", ""},
    };
    // For example, "-----BEGINa------body" loses "-----BEGINa-----" and keeps "-body". In
    // "body------ENDb-----" the leftmost footer match starts at the second of the six dashes,
    // which leaves "body-".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Certificate::stripArmour(c.text), c.stripped);
        EXPECT_EQ(strippedByPatterns(c.text), c.stripped);
    }

    // Texts made of armour pieces, short enough for the patterns.
    const std::vector<std::string> pieces = {"-----BEGIN", "-----END", "-----", "-",
                                             "--",         "a",        "BEGIN", "END"};
    // The fixed seed gives the same 20000 texts on every run, so a mismatch reproduces. Up to 12
    // pieces keeps the texts short enough for the backtracking patterns.
    std::mt19937 random(13);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), count(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
        // ASSERT ends the loop at the first disagreement and prints the text that caused it.
        ASSERT_EQ(Certificate::stripArmour(text), strippedByPatterns(text)) << text;
    }
}

// Long armour lines found by fuzzing made the patterns throw a library error
// that pages saw as code 1. They are ordinary labels now.
TEST(CertificateText, LongArmourLinesAreStrippedInLinearTime) {
    const Openssl::Ptr<X509> cert = makeCertificate({});
    const std::string body = base64Body(pem(cert.get()));
    std::string label;
    // 37000 "-a" pairs make a 74000-character label. It has only single dashes, so it is a valid
    // label.
    for (int k = 0; k < 37000; ++k) label += "-a";

    // Header and footer both carry the long label. Stripping must still leave exactly the Base64
    // body, proven by the handle matching the digest.
    const Certificate parsed("-----BEGIN CERTIFICATE" + label + "-----\n" + body + "\n-----END CERTIFICATE" +
                                 label + "-----\n",
                             0);
    EXPECT_EQ(parsed.handle(), sha1Hex(der(cert.get())));

    // These are a lone header, a lone footer, and a header without footer followed by the body.
    // Each must raise an Exception with a non-zero code; any other exception type escapes
    // errorCodeOf and fails the test.
    for (const std::string& text : {"-----BEGIN CERTIFICATE" + label + "-----", "-----END" + label + "-----",
                                    "-----BEGIN CERTIFICATE" + label + "\n" + body}) {
        SCOPED_TRACE(text.size());
        EXPECT_NE(errorCodeOf([&] { Certificate(text, 0); }), 0);
    }

    // Many markers, none of them closed: each is tried once.
    std::string markers;
    // Each "-----BEGINa--b" contains a double dash, so no header closes. 100000 repeats must come
    // back unchanged without quadratic rescanning.
    for (int k = 0; k < 100000; ++k) markers += "-----BEGINa--b-----ENDa--b";
    EXPECT_EQ(Certificate::stripArmour(markers), markers);
}

TEST(CertificateText, CategoriesAreKeptAsGiven) {
    const std::string armoured = pem(makeCertificate({}).get());
    // Each category from 0 to 3 is accepted and read back unchanged.
    for (unsigned long category = 0; category <= 3; ++category)
        EXPECT_EQ(Certificate(armoured, category).category(), category);
}

// parseHandle must invert handle(), ignore letter case, and refuse every other length or a non-hex
// pair with BadParams.
TEST(CertificateHandle, ParsesBackToTheDigestAndRefusesOtherLengths) {
    const Certificate cert(pem(makeCertificate({}).get()), 0);
    const std::string handle = cert.handle();
    // 59 characters fit 20 digest bytes as two hex digits each, with 19 separators between them.
    ASSERT_EQ(handle.size(), 59u);
    const Certificate::HandleType digest = Certificate::parseHandle(handle);
    EXPECT_EQ(toHex(digest.begin(), digest.end()), handle);

    std::string upper = handle;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Certificate::parseHandle(upper), digest);

    const int badParams = BadParamsException().errorCode();
    for (const std::string& text :
         {handle.substr(3), handle + ":00", std::string(), handle.substr(0, 57) + "zz"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorCodeOf([&] { Certificate::parseHandle(text); }), badParams);
    }
}

TEST(CertificateRecord, CopiesTheRecordAndKeepsTheCategoryPassedIn) {
    const Openssl::Ptr<X509> cert = makeCertificate({});
    std::vector<unsigned char> id = {1, 2, 3};
    std::vector<unsigned char> digest(20, 0xAB);  // the record's own digest is taken, not recomputed
    PKCS11_CERT record = {};
    record.x509 = cert.get();
    record.id = id.data();
    record.id_len = id.size();
    record.category = 2;
    record.digest = digest.data();
    record.digest_len = 20;

    // The category comes from the argument (1), not from record.category (2).
    Certificate copy(&record, 1);
    EXPECT_EQ(copy.category(), 1u);
    EXPECT_EQ(copy.getId(), std::vector<uint8_t>(id.begin(), id.end()));
    // The handle is the record's digest bytes in hex, so a record digest that differs from the
    // certificate is trusted as given.
    EXPECT_EQ(copy.handle(), toHex(digest.begin(), digest.end()));
    // The certificate is held as a copy: another pointer with equal content.
    EXPECT_NE(copy.x509(), cert.get());
    EXPECT_EQ(X509_cmp(copy.x509(), cert.get()), 0);

    // A category the library could not read (-1) comes widened with its sign.
    const unsigned long unread = static_cast<unsigned long>(static_cast<long>(static_cast<int16_t>(0xFFFF)));
    EXPECT_THROW(Certificate(&record, unread), WrongCertificateCategoryException);

    // A record without its digest gets the digest computed.
    record.digest = nullptr;
    record.digest_len = 0;
    EXPECT_EQ(Certificate(&record, 0).handle(), sha1Hex(der(cert.get())));
}

TEST(CertificateReads, IdCopiesAndPublicKey) {
    Certificate cert(pem(makeCertificate({}).get()), 0);
    cert.setId({9, 8});
    EXPECT_EQ(cert.getId(), (std::vector<uint8_t>{9, 8}));

    // x509_dup returns a new object that the caller frees. publicKey below returns a key the
    // caller frees too.
    X509* copy = cert.x509_dup();
    EXPECT_NE(copy, cert.x509());
    EXPECT_EQ(X509_cmp(copy, cert.x509()), 0);
    X509_free(copy);

    EVP_PKEY* key = cert.publicKey();
    // EVP_PKEY_cmp returns 1 when the public keys match: the certified key is the software key.
    EXPECT_EQ(EVP_PKEY_cmp(key, softwareKey()), 1);
    EVP_PKEY_free(key);
}

TEST(CertificateReads, SerialNumberForms) {
    struct Case {
        const char* serial;
        bool hex;
        const char* separator;
        const char* expected;
    };
    // Hex output pads to whole bytes, so "1A2FF" becomes 01:A2:FF, while "0" stays "0". The
    // separator can be empty or several characters. In decimal, 0x01A2 = 1*256 + 162 = 418.
    const Case cases[] = {
        {"0", true, ":", "0"},          {"01A2", true, ":", "01:A2"},     {"1A2FF", true, ":", "01:A2:FF"},
        {"01A2FF", true, "", "01A2FF"}, {"01A2", true, " - ", "01 - A2"}, {"01A2", false, ":", "418"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        CertSpec fields;
        fields.serialHex = c.serial;
        const Certificate cert(pem(makeCertificate(fields).get()), 0);
        EXPECT_EQ(cert.serialNumber(c.hex, c.separator), c.expected);
    }
}

TEST(CertificateReads, NamesInOrderWithLongNames) {
    CertSpec fields;
    // Entries come back in their order, with long attribute names and UTF-8 values intact. An
    // identifier OpenSSL has no name for reads as "undefined".
    fields.subject = {{"C", "RU"}, {"O", "Org"}, {"CN", "Иван"}, {"1.2.3.4.5.6", "odd"}};
    const Certificate cert(pem(makeCertificate(fields).get()), 0);
    const DistinguishedName expected = {
        {"countryName", "RU"}, {"organizationName", "Org"}, {"commonName", "Иван"}, {"undefined", "odd"}};
    EXPECT_EQ(cert.subject(), expected);
    // The issuer equals the subject because makeCertificate copies the subject when no issuer is
    // given.
    EXPECT_EQ(cert.issuer(), expected);
}

TEST(CertificateReads, ValidityTimesInUtc) {
    struct Case {
        int type;
        const char* text;
        const char* utc;
    };
    // Two-digit UTC years 49 and 50 land in 2049 and 1950. Seconds may be left out. An offset is
    // subtracted to reach UTC: +0100 gives one hour earlier, while -0100 at 23:30 on 31 December
    // crosses into the next year.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59"},
        {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00"},
        {V_ASN1_UTCTIME, "2001010000Z", "2020-01-01 00:00:00"},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", "9999-12-31 23:59:59"},
        {V_ASN1_UTCTIME, "200101000000+0100", "2019-12-31 23:00:00"},
        {V_ASN1_UTCTIME, "200101000000-0130", "2020-01-01 01:30:00"},
        {V_ASN1_UTCTIME, "201231233000-0100", "2021-01-01 00:30:00"},
        {V_ASN1_UTCTIME, "200229235959+1200", "2020-02-29 11:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CertSpec fields;
        // Both fields hold the same text, so both readers are checked on every case.
        fields.notBeforeType = c.type;
        fields.notBefore = c.text;
        fields.notAfterType = c.type;
        fields.notAfter = c.text;
        const Certificate cert(pem(makeCertificate(fields).get()), 0);
        EXPECT_EQ(cert.validNotBefore(), time_from_string(c.utc));
        EXPECT_EQ(cert.validNotAfter(), time_from_string(c.utc));
    }
}

// Times that OpenSSL's own check refuses, and forms the reader does not take,
// raise the format error of their field; a date the calendar does not reach
// raises the date library's error.
TEST(CertificateReads, MalformedValidityTimesFail) {
    struct Case {
        int type;
        const char* text;
        bool dateRange;  // the date library's own error
    };
    // The cases cover bad months, days, hours, minutes and seconds, missing or bad zones,
    // fractions, offsets over 12 hours or 59 minutes, and a non-leap 29 February. Year 1399 is
    // below the Boost Gregorian range and raises std::out_of_range.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "201301000000Z", false},
        {V_ASN1_UTCTIME, "200101000000", false},
        {V_ASN1_GENERALIZEDTIME, "20200101000000.5Z", false},
        {V_ASN1_UTCTIME, "200101000000+01", false},
        {V_ASN1_UTCTIME, "2001010000", false},
        {V_ASN1_UTCTIME, "20010A000000Z", false},
        {V_ASN1_GENERALIZEDTIME, "202001010A00Z", false},
        {V_ASN1_UTCTIME, "200101000000+01x0", false},
        {V_ASN1_UTCTIME, "200101000000-0 30", false},
        {V_ASN1_UTCTIME, "251231999999Z", false},  // minute 99, second 99
        {V_ASN1_UTCTIME, "251231235960Z", false},
        {V_ASN1_UTCTIME, "251231240000Z", false},
        {V_ASN1_UTCTIME, "251200000000Z", false},
        {V_ASN1_UTCTIME, "200431000000Z", false},
        {V_ASN1_UTCTIME, "210229000000Z", false},
        {V_ASN1_UTCTIME, "200101000000+1300", false},
        {V_ASN1_UTCTIME, "200101000000-0060", false},
        {V_ASN1_GENERALIZEDTIME, "13990101000000Z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (const bool before : {true, false}) {
            // Only the field under test gets the bad text; the other keeps its valid default.
            CertSpec fields;
            (before ? fields.notBeforeType : fields.notAfterType) = c.type;
            (before ? fields.notBefore : fields.notAfter) = c.text;
            const Certificate cert(pem(makeCertificate(fields).get()), 0);
            // Member pointers pick the reader of the bad field and the reader of the untouched
            // one.
            const auto read = before ? &Certificate::validNotBefore : &Certificate::validNotAfter;
            const auto other = before ? &Certificate::validNotAfter : &Certificate::validNotBefore;
            // A bad field must not spoil reading the other field.
            EXPECT_NO_THROW((cert.*other)());
            if (c.dateRange) {
                EXPECT_THROW((cert.*read)(), std::out_of_range);
                continue;
            }
            try {
                (cert.*read)();
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                // Each field has its own code and message, so callers can tell which date failed.
                EXPECT_EQ(e.errorCode(), before ? KL_PC_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD
                                                : KL_PC_X509_ERROR_IN_CERT_NOT_AFTER_FIELD);
                EXPECT_STREQ(e.what(), before ? "format error in certificate's notBefore field"
                                              : "format error in certificate's notAfter field");
            }
        }
    }
}

TEST(CertificateReads, ExtensionsPresentAndAbsent) {
    CertSpec fields;
    fields.extensions = {
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth,1.2.3.4"},
    };
    fields.policies = {"anyPolicy", "1.2.3.5"};
    const Certificate cert(pem(makeCertificate(fields).get()), 0);
    // OpenSSL reports digitalSignature as 0x80 and keyEncipherment as 0x20, giving 0xA0.
    EXPECT_EQ(cert.keyUsage(), 0xA0u);
    EXPECT_EQ(cert.extKeyUsage(), (std::vector<std::string>{"serverAuth", "1.2.3.4"}));
    EXPECT_EQ(cert.policies(), (std::vector<std::string>{"anyPolicy", "1.2.3.5"}));

    const Certificate bare(pem(makeCertificate({}).get()), 0);
    // Without the extension every bit is set (0xFFFFFFFF). The lists come back empty and the sign
    // tool comes back as an empty string.
    EXPECT_EQ(bare.keyUsage(), 0xFFFFFFFFu);
    EXPECT_TRUE(bare.extKeyUsage().empty());
    EXPECT_TRUE(bare.policies().empty());
    EXPECT_EQ(bare.subjectSignTool(), "");
}

TEST(CertificateReads, DuplicatedExtensionsGiveEmptyListsAndUndecodableOnesFail) {
    const std::vector<unsigned char> sequenceOfOid = {0x30, 0x05, 0x06, 0x03, 0x2A, 0x03, 0x04};
    const std::vector<unsigned char> integer = {0x02, 0x01, 0x05};

    CertSpec twice;
    twice.rawExtensions = {{"2.5.29.37", sequenceOfOid}, {"2.5.29.37", sequenceOfOid}};
    const Certificate duplicated(pem(makeCertificate(twice).get()), 0);
    // A duplicated extension yields an empty list rather than an error.
    EXPECT_TRUE(duplicated.extKeyUsage().empty());

    CertSpec broken;
    // Both extensions hold an integer where OpenSSL expects a list, so both readers must fail to
    // decode.
    broken.rawExtensions = {{"2.5.29.37", integer}, {"2.5.29.32", integer}};
    const Certificate undecodable(pem(makeCertificate(broken).get()), 0);
    for (auto read : {&Certificate::extKeyUsage, &Certificate::policies}) {
        try {
            (undecodable.*read)();
            ADD_FAILURE() << "no exception";
        } catch (const OpensslException& e) {
            // The reason travels as a boost error_info comment on the OpensslException.
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "can't parse extension");
        }
    }
}

TEST(CertificateReads, PrintedForm) {
    CertSpec fields;
    fields.subject = {{"CN", "Printed Name"}, {"O", "Org"}};
    const std::string text = Certificate(pem(makeCertificate(fields).get()), 0).text();
    EXPECT_NE(text.find("Certificate:"), std::string::npos);
    // The subject is printed comma-separated in RFC 2253 order.
    EXPECT_NE(text.find("CN=Printed Name,O=Org"), std::string::npos) << text;
}

TEST(CertificateReads, AKeyThatDoesNotDecodeIsPrintedWithoutTheErrorQueue) {
    CertSpec fields;
    fields.extensions = {{NID_key_usage, "digitalSignature"}};
    const Openssl::Ptr<X509> made = makeCertificate(fields);
    // A P-256 key whose point is none of the curve's.
    const unsigned char point[] = {0x04, 0x01, 0x02, 0x03, 0x04};
    // X509_PUBKEY_set0_param takes ownership of the bits, so they must come from OpenSSL's
    // allocator.
    auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point, sizeof point));
    ASSERT_EQ(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(made.get()), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                                     V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), bits, sizeof point),
              1);
    // The certificate is signed again after the key change, so the signature covers the changed
    // key encoding.
    ASSERT_GT(X509_sign(made.get(), softwareKey(), EVP_sha256()), 0);
    const Certificate certificate(pem(made.get()), 0);

    // The caller's error stays, alone.
    ERR_raise(ERR_LIB_USER, ERR_R_PASSED_NULL_PARAMETER);
    const unsigned long callers = ERR_peek_error();
    const std::string text = certificate.text();
    EXPECT_EQ(ERR_peek_error(), callers);
    EXPECT_EQ(ERR_peek_last_error(), callers);
    ERR_clear_error();

    // OpenSSL's own print, less the error lines it adds from the queue.
    const Openssl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // The expected text is OpenSSL's own print with these name flags, which text() is meant to
    // reproduce.
    ASSERT_GT(X509_print_ex(bio.get(), certificate.x509(),
                            XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT,
                            0),
              0);
    // The reference print leaves its decode errors in the queue; they are cleared so they do not
    // leak into later tests.
    ERR_clear_error();
    std::istringstream printed(bioText(bio.get()));
    std::string wanted;
    for (std::string line; std::getline(printed, line);)
        if (line.find(":error:") == std::string::npos) wanted += line + "\n";
    EXPECT_EQ(text, wanted);
    EXPECT_NE(text.find("            Public Key Algorithm: id-ecPublicKey\n"
                        "            Unable to load Public Key\n"
                        "        X509v3 extensions:\n"),
              std::string::npos)
        << text;
    // A second call gives the same text, so the first left no queue state behind.
    EXPECT_EQ(certificate.text(), text);
}

}  // namespace
