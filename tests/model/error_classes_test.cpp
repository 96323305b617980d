// Codes and texts of the error classes, their diagnostic values, and the
// certificate-verification errors raised for chain-check results.
#include <gtest/gtest.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <functional>
#include <string>

#include "Exception.h"

namespace {

// One row per fixed-code class: name labels failures through SCOPED_TRACE, raise throws a
// default-constructed instance through BOOST_THROW_EXCEPTION so the raise site is recorded, and
// code and text are the errorCode() and what() that instance must report.
struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    int code;
    const char* text;
};

// clang-format off
#define FIXED(Class, code, text) ErrorCase{#Class, [] { BOOST_THROW_EXCEPTION(Class()); }, code, text}
// clang-format on

const ErrorCase fixedErrors[] = {
    FIXED(BadParamsException, 2, "Bad parameters"),
    FIXED(DeviceNotFoundException, 3, "No device has been found"),
    FIXED(WrongCertificateCategoryException, 5, "Wrong certificate category"),
    FIXED(CertificateExistsException, 6, "Certificate already exists"),
    FIXED(PinChangedException, 8, "PIN has been changed unexpectedly"),
    FIXED(InvalidSessionException, 9, "Session state been changed unexpectedly"),
    FIXED(InternalErrorException, 11, "Internal error"),
    FIXED(NoCaCertificatesFoundException, 12, "No CA certificates found"),
    FIXED(CertificateVerificationException, 13, "Certificate verification failed"),
    FIXED(NotEnoughMemoryException, 15, "Not enough memory"),
    FIXED(NotLoggedInException, 19, "User login required to perform an operation"),
    FIXED(KeyNotFoundException, 20, "No key has been found"),
    FIXED(KeyIdNotUniqueException, 21, "Key id is not unique"),
    FIXED(CertificateNotFoundException, 22, "No certificate has been found"),
    FIXED(UnsupportedByTokenException, 28, "Unsupported by token"),
    FIXED(KeyFunctionNotPermittedException, 29, "Key is not permitted to be used in operation"),
    FIXED(FunctionFailedException, 31, "Function failed"),
    FIXED(Base64DecodeException, 32, "Error while decoding base64"),
    FIXED(Asn1ErrorException, 33, "Something wrong happened when processing ASN1 structures"),
    FIXED(CannotSavePinInCacheException, 90, "Cannot save pin in cache"),
    FIXED(AlreadyLoggedInException, 93, "Login has already been performed"),
    FIXED(CantLockPinCacheException, 101, "Cannot lock pin cache"),
    FIXED(DataLenRangeException, 103, "pkcs11 data len range"),
    FIXED(CantHardwareVerifyCMSException, 166,
          "Multitple signed CMS with hardware verification is not supported"),
};

// Like ErrorCase, plus result, the chain-check value that processX509Error must turn into this
// class. Code does not follow result by a fixed offset: result 10 expects 45 while 11 expects 44,
// so each pair is listed explicitly.
struct VerifyCase {
    int result;
    const char* name;
    std::function<void()> raise;
    int code;
    const char* text;
};

// The class is stringized for the trace label, and the lambda captures nothing, so each row
// converts to std::function at static initialisation.
#define VERIFY(result, Class, code, text)                                                                    \
    VerifyCase {                                                                                             \
        result, #Class, [] { BOOST_THROW_EXCEPTION(Class()); }, code, text                                   \
    }

// Results run 2 to 54 with 24 absent and 79 added, each class appearing once; the third test walks
// this same table, so a row added here is checked both by direct raise and through
// processX509Error.
const VerifyCase verificationErrors[] = {
    VERIFY(2, X509UnableToGetIssuerCertException, 36, "unable to get issuer certificate"),
    VERIFY(3, X509UnableToGetCrlException, 37, "unable to get certificate CRL"),
    VERIFY(4, X509UnableToDecryptCertSignatureException, 38, "unable to decrypt certificate's signature"),
    VERIFY(5, X509UnableToDecryptCrlSignatureException, 39, "unable to decrypt CRL's signature"),
    VERIFY(6, X509UnableToDecodeIssuerPublicKeyException, 40, "unable to decode issuer public key"),
    VERIFY(7, X509CertSignatureFailureException, 41, "certificate signature failure"),
    VERIFY(8, X509CrlSignatureFailureException, 42, "CRL signature failure"),
    VERIFY(9, X509CertNotYetValidException, 43, "certificate is not yet valid"),
    VERIFY(10, X509CertHasExpiredException, 45, "certificate has expired"),
    VERIFY(11, X509CrlNotYetValidException, 44, "CRL is not yet valid"),
    VERIFY(12, X509CrlHasExpiredException, 46, "CRL has expired"),
    VERIFY(13, X509ErrorInCertNotBeforeFieldException, 47, "format error in certificate's notBefore field"),
    VERIFY(14, X509ErrorInCertNotAfterFieldException, 48, "format error in certificate's notAfter field"),
    VERIFY(15, X509ErrorInCrlLastUpdateFieldException, 49, "format error in CRL's lastUpdate field"),
    VERIFY(16, X509ErrorInCrlNextUpdateFieldException, 50, "format error in CRL's nextUpdate field"),
    VERIFY(17, X509OutOfMemException, 51, "out of memory"),
    VERIFY(18, X509DepthZeroSelfSignedCertException, 52, "self signed certificate"),
    VERIFY(19, X509SelfSignedCertInChainException, 53, "self signed certificate in certificate chain"),
    VERIFY(20, X509UnableToGetIssuerCertLocallyException, 54, "unable to get local issuer certificate"),
    VERIFY(21, X509UnableToVerifyLeafSignatureException, 55, "unable to verify the first certificate"),
    VERIFY(22, X509CertChainTooLongException, 56, "certificate chain too long"),
    VERIFY(23, X509CertRevokedException, 57, "certificate revoked"),
    // OpenSSL 3 moved "invalid CA" from 24 to 79; the page still sees 58.
    VERIFY(79, X509InvalidCaException, 58, "invalid CA certificate"),
    VERIFY(25, X509PathLengthExceededException, 60, "path length constraint exceeded"),
    VERIFY(26, X509InvalidPurposeException, 63, "unsupported certificate purpose"),
    VERIFY(27, X509CertUntrustedException, 64, "certificate not trusted"),
    VERIFY(28, X509CertRejectedException, 65, "certificate rejected"),
    VERIFY(29, X509SubjectIssuerMismatchException, 67, "subject issuer mismatch"),
    VERIFY(30, X509AkidSkidMismatchException, 68, "authority and subject key identifier mismatch"),
    VERIFY(31, X509AkidIssuerSerialMismatchException, 69, "authority and issuer serial number mismatch"),
    VERIFY(32, X509KeyusageNoCertsignException, 70, "key usage does not include certificate signing"),
    VERIFY(33, X509UnableToGetCrlIssuerException, 71, "unable to get CRL issuer certificate"),
    VERIFY(34, X509UnhandledCriticalExtensionException, 72, "unhandled critical extension"),
    VERIFY(35, X509KeyusageNoCrlSignException, 73, "key usage does not include CRL signing"),
    VERIFY(36, X509UnhandledCriticalCrlExtensionException, 75, "unhandled critical CRL extension"),
    VERIFY(37, X509InvalidNonCaException, 59, "invalid non-CA certificate (has CA markings)"),
    VERIFY(38, X509ProxyPathLengthExceededException, 61, "proxy path length constraint exceeded"),
    VERIFY(39, X509KeyusageNoDigitalSignatureException, 74, "key usage does not include digital signature"),
    VERIFY(40, X509ProxyCertificatesNotAllowedException, 62,
           "proxy certificates not allowed, please set the appropriate flag"),
    VERIFY(41, X509InvalidExtensionException, 76, "invalid or inconsistent certificate extension"),
    VERIFY(42, X509InvalidPolicyExtensionException, 77,
           "invalid or inconsistent certificate policy extension"),
    VERIFY(43, X509NoExplicitPolicyException, 78, "no explicit policy"),
    VERIFY(44, X509DifferentCrlScopeException, 79, "Different CRL scope"),
    VERIFY(45, X509UnsupportedExtensionFeatureException, 80, "Unsupported extension feature"),
    VERIFY(46, X509UnnestedResourceException, 81, "RFC 3779 resource not subset of parent's resources"),
    VERIFY(47, X509PermittedViolationException, 82, "permitted subtree violation"),
    VERIFY(48, X509ExcludedViolationException, 83, "excluded subtree violation"),
    VERIFY(49, X509SubtreeMinmaxException, 84, "name constraints minimum and maximum not supported"),
    VERIFY(50, X509ApplicationVerificationException, 66, "application verification failure"),
    VERIFY(51, X509UnsupportedConstraintTypeException, 85, "unsupported name constraint type"),
    VERIFY(52, X509UnsupportedConstraintSyntaxException, 86, "unsupported or invalid name constraint syntax"),
    VERIFY(53, X509UnsupportedNameSyntaxException, 87, "unsupported or invalid name syntax"),
    VERIFY(54, X509CrlPathValidationErrorException, 88, "CRL path validation error"),
};

// Catching by the Exception base lets any subclass match; a throw not derived from Exception
// escapes the try and gtest reports it as an uncaught exception. If raise returns normally,
// ADD_FAILURE records the miss and the remaining checks are skipped.
void expectRaises(const std::function<void()>& raise, int code, const char* text) {
    try {
        raise();
        ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), code);
        EXPECT_STREQ(text, e.what());
        // The same text through the standard base, and the raise site recorded.
        const std::exception& standard = e;
        // Calling what() through the std::exception reference must give the same text, so the
        // override has to be reached by virtual dispatch from the standard base.
        EXPECT_STREQ(text, standard.what());
        // Only BOOST_THROW_EXCEPTION attaches throw_file, so this passes only when the raise site
        // uses that macro; the plain throw in CommentIsDiagnosticOnly shows the pointer is null
        // otherwise.
        EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    }
}

TEST(ErrorClasses, FixedCodesAndTexts) {
    for (const ErrorCase& c : fixedErrors) {
        // Every iteration fails on the same source line, so the class name is the only way to tell
        // which row broke.
        SCOPED_TRACE(c.name);
        expectRaises(c.raise, c.code, c.text);
    }
}

TEST(ErrorClasses, VerificationFamilyCodesAndTexts) {
    for (const VerifyCase& c : verificationErrors) {
        SCOPED_TRACE(c.name);
        expectRaises(c.raise, c.code, c.text);
    }
}

// processX509Error must go through BOOST_THROW_EXCEPTION too, since expectRaises also demands a
// recorded raise site.
TEST(ErrorClasses, ProcessX509ErrorRaisesTheClassOfEachResult) {
    for (const VerifyCase& c : verificationErrors) {
        SCOPED_TRACE(c.name);
        // Capturing c by reference is fine because the lambda runs inside expectRaises before the
        // loop moves on.
        expectRaises([&] { processX509Error(c.result); }, c.code, c.text);
    }
    // Results without a class of their own (24 is "no issuer public key" in OpenSSL 3).
    for (int result : {0, 1, 24, 55, 56, 200, -1}) {
        SCOPED_TRACE(result);
        // The fallback gives the same code and text as the CertificateVerificationException row;
        // only code and text are checked, so any Exception subclass carrying them would pass.
        expectRaises([&] { processX509Error(result); }, 13, "Certificate verification failed");
    }
    // expectRaises cannot tell subclasses apart, so EXPECT_THROW pins the concrete type for one
    // mid-table and one last-row result.
    EXPECT_THROW(processX509Error(10), X509CertHasExpiredException);
    EXPECT_THROW(processX509Error(54), X509CrlPathValidationErrorException);
}

// A comment passed to the constructor leaves code and what() unchanged and is stored only as
// tag_comment error info, which diagnostic_information prints together with other tags such as
// tag_cert_handle.
TEST(ErrorClasses, CommentIsDiagnosticOnly) {
    try {
        BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string") << tag_cert_handle("00:11"));
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), 2);
        EXPECT_STREQ("Bad parameters", e.what());
        // get_error_info returns null when the tag is absent; the ASSERT stops the test before the
        // dereference on the next line.
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        ASSERT_NE(comment, nullptr);
        EXPECT_EQ(*comment, "Cant decode hex string");
        const std::string diagnostic = boost::diagnostic_information(e);
        EXPECT_NE(diagnostic.find("Cant decode hex string"), std::string::npos);
        EXPECT_NE(diagnostic.find("00:11"), std::string::npos);
    }
    // The classes that take a comment keep their own code and text.
    EXPECT_EQ(NoCaCertificatesFoundException("none in store").errorCode(), 12);
    // The comment argument does not replace the fixed text, which must match byte for byte,
    // spelling included.
    EXPECT_STREQ("Multitple signed CMS with hardware verification is not supported",
                 CantHardwareVerifyCMSException("two signers").what());
    // A plain throw carries no raise site.
    try {
        // A plain throw skips BOOST_THROW_EXCEPTION, so no raise site is attached, yet the code
        // still comes from the class.
        throw InternalErrorException();
    } catch (const Exception& e) {
        EXPECT_EQ(boost::get_error_info<boost::throw_file>(e), nullptr);
        EXPECT_EQ(e.errorCode(), 11);
    }
}

// 1 differs from every code in both tables, whose lowest is 2, so the default cannot be confused
// with a specific class.
TEST(ErrorClasses, DefaultErrorCodeIsOne) {
    EXPECT_EQ(Exception::defaultErrorCode(), 1);
}

}  // namespace
