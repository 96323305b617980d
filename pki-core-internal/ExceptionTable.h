// The error classes with a fixed code and text, as data. Exception.h expands
// these lists into one class per row; the texts are shown to pages exactly as
// written here.
#pragma once

// X(class, code, text, constructors): PLAIN classes have a default constructor
// only, COMMENTED ones also take a comment text.
#define KL_FIXED_ERRORS(X)                                                                                   \
    X(BadParamsException, KL_PC_BAD_PARAMS, "Bad parameters", COMMENTED)                                     \
    X(DeviceNotFoundException, KL_PC_DEVICE_NOT_FOUND, "No device has been found", PLAIN)                    \
    X(WrongCertificateCategoryException, KL_PC_CERTIFICATE_CATEGORY_BAD, "Wrong certificate category",       \
      PLAIN)                                                                                                 \
    X(CertificateExistsException, KL_PC_CERTIFICATE_EXISTS, "Certificate already exists", PLAIN)             \
    X(PinChangedException, KL_PC_PIN_CHANGED, "PIN has been changed unexpectedly", PLAIN)                    \
    X(InvalidSessionException, KL_PC_SESSION_INVALID, "Session state been changed unexpectedly", PLAIN)      \
    X(InternalErrorException, KL_PC_INTERNAL_ERROR, "Internal error", PLAIN)                                 \
    X(NoCaCertificatesFoundException, KL_PC_CA_CERTIFICATES_NOT_FOUND, "No CA certificates found",           \
      COMMENTED)                                                                                             \
    X(CertificateVerificationException, KL_PC_CERTIFICATE_VERIFICATION_ERROR,                                \
      "Certificate verification failed", PLAIN)                                                              \
    X(NotEnoughMemoryException, KL_PC_NOT_ENOUGH_MEMORY, "Not enough memory", PLAIN)                         \
    X(NotLoggedInException, KL_PC_USER_NOT_LOGGED_IN, "User login required to perform an operation", PLAIN)  \
    X(KeyNotFoundException, KL_PC_KEY_NOT_FOUND, "No key has been found", PLAIN)                             \
    X(KeyIdNotUniqueException, KL_PC_KEY_ID_NOT_UNIQUE, "Key id is not unique", PLAIN)                       \
    X(CertificateNotFoundException, KL_PC_CERTIFICATE_NOT_FOUND, "No certificate has been found", PLAIN)     \
    X(UnsupportedByTokenException, KL_PC_UNSUPPORTED_BY_TOKEN, "Unsupported by token", PLAIN)                \
    X(KeyFunctionNotPermittedException, KL_PC_KEY_FUNCTION_NOT_PERMITTED,                                    \
      "Key is not permitted to be used in operation", PLAIN)                                                 \
    X(FunctionFailedException, KL_PC_FUNCTION_FAILED, "Function failed", PLAIN)                              \
    X(Base64DecodeException, KL_PC_BASE64_DECODE_FAILED, "Error while decoding base64", PLAIN)               \
    X(Asn1ErrorException, KL_PC_ASN1_ERROR, "Something wrong happened when processing ASN1 structures",      \
      PLAIN)                                                                                                 \
    X(CannotSavePinInCacheException, KL_PC_CANNOT_SAVE_PIN_IN_CACHE, "Cannot save pin in cache", PLAIN)      \
    X(AlreadyLoggedInException, KL_PC_ALREADY_LOGGED_IN, "Login has already been performed", PLAIN)          \
    X(CantLockPinCacheException, KL_PC_CANT_LOCK, "Cannot lock pin cache", PLAIN)                            \
    X(DataLenRangeException, KL_PC_DATA_LEN_RANGE, "pkcs11 data len range", PLAIN)                           \
    X(CantHardwareVerifyCMSException, KL_PC_CANT_HARDWARE_VERIFY_CMS,                                        \
      "Multitple signed CMS with hardware verification is not supported", COMMENTED)

// Certificate-verification errors: X(OpenSSL verification result, class, code, text).
// processX509Error raises the class of a result. Results are named, not
// numbered, since OpenSSL 3 renumbered some (invalid CA moved from 24 to 79);
// the texts are the ones pages have always been shown.
#define KL_X509_ERRORS(X)                                                                                    \
    X(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509UnableToGetIssuerCertException,                              \
      KL_PC_X509_UNABLE_TO_GET_ISSUER_CERT, "unable to get issuer certificate")                              \
    X(X509_V_ERR_UNABLE_TO_GET_CRL, X509UnableToGetCrlException, KL_PC_X509_UNABLE_TO_GET_CRL,               \
      "unable to get certificate CRL")                                                                       \
    X(X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, X509UnableToDecryptCertSignatureException,                \
      KL_PC_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE, "unable to decrypt certificate's signature")              \
    X(X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, X509UnableToDecryptCrlSignatureException,                  \
      KL_PC_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE, "unable to decrypt CRL's signature")                       \
    X(X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, X509UnableToDecodeIssuerPublicKeyException,             \
      KL_PC_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, "unable to decode issuer public key")                   \
    X(X509_V_ERR_CERT_SIGNATURE_FAILURE, X509CertSignatureFailureException,                                  \
      KL_PC_X509_CERT_SIGNATURE_FAILURE, "certificate signature failure")                                    \
    X(X509_V_ERR_CRL_SIGNATURE_FAILURE, X509CrlSignatureFailureException, KL_PC_X509_CRL_SIGNATURE_FAILURE,  \
      "CRL signature failure")                                                                               \
    X(X509_V_ERR_CERT_NOT_YET_VALID, X509CertNotYetValidException, KL_PC_X509_CERT_NOT_YET_VALID,            \
      "certificate is not yet valid")                                                                        \
    X(X509_V_ERR_CERT_HAS_EXPIRED, X509CertHasExpiredException, KL_PC_X509_CERT_HAS_EXPIRED,                 \
      "certificate has expired")                                                                             \
    X(X509_V_ERR_CRL_NOT_YET_VALID, X509CrlNotYetValidException, KL_PC_X509_CRL_NOT_YET_VALID,               \
      "CRL is not yet valid")                                                                                \
    X(X509_V_ERR_CRL_HAS_EXPIRED, X509CrlHasExpiredException, KL_PC_X509_CRL_HAS_EXPIRED, "CRL has expired") \
    X(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, X509ErrorInCertNotBeforeFieldException,                     \
      KL_PC_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD, "format error in certificate's notBefore field")            \
    X(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, X509ErrorInCertNotAfterFieldException,                       \
      KL_PC_X509_ERROR_IN_CERT_NOT_AFTER_FIELD, "format error in certificate's notAfter field")              \
    X(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, X509ErrorInCrlLastUpdateFieldException,                     \
      KL_PC_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD, "format error in CRL's lastUpdate field")                   \
    X(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, X509ErrorInCrlNextUpdateFieldException,                     \
      KL_PC_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD, "format error in CRL's nextUpdate field")                   \
    X(X509_V_ERR_OUT_OF_MEM, X509OutOfMemException, KL_PC_X509_OUT_OF_MEM, "out of memory")                  \
    X(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509DepthZeroSelfSignedCertException,                          \
      KL_PC_X509_DEPTH_ZERO_SELF_SIGNED_CERT, "self signed certificate")                                     \
    X(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509SelfSignedCertInChainException,                              \
      KL_PC_X509_SELF_SIGNED_CERT_IN_CHAIN, "self signed certificate in certificate chain")                  \
    X(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509UnableToGetIssuerCertLocallyException,               \
      KL_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate")                \
    X(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509UnableToVerifyLeafSignatureException,                  \
      KL_PC_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "unable to verify the first certificate")                  \
    X(X509_V_ERR_CERT_CHAIN_TOO_LONG, X509CertChainTooLongException, KL_PC_X509_CERT_CHAIN_TOO_LONG,         \
      "certificate chain too long")                                                                          \
    X(X509_V_ERR_CERT_REVOKED, X509CertRevokedException, KL_PC_X509_CERT_REVOKED, "certificate revoked")     \
    X(X509_V_ERR_INVALID_CA, X509InvalidCaException, KL_PC_X509_INVALID_CA, "invalid CA certificate")        \
    X(X509_V_ERR_PATH_LENGTH_EXCEEDED, X509PathLengthExceededException, KL_PC_X509_PATH_LENGTH_EXCEEDED,     \
      "path length constraint exceeded")                                                                     \
    X(X509_V_ERR_INVALID_PURPOSE, X509InvalidPurposeException, KL_PC_X509_INVALID_PURPOSE,                   \
      "unsupported certificate purpose")                                                                     \
    X(X509_V_ERR_CERT_UNTRUSTED, X509CertUntrustedException, KL_PC_X509_CERT_UNTRUSTED,                      \
      "certificate not trusted")                                                                             \
    X(X509_V_ERR_CERT_REJECTED, X509CertRejectedException, KL_PC_X509_CERT_REJECTED, "certificate rejected") \
    X(X509_V_ERR_SUBJECT_ISSUER_MISMATCH, X509SubjectIssuerMismatchException,                                \
      KL_PC_X509_SUBJECT_ISSUER_MISMATCH, "subject issuer mismatch")                                         \
    X(X509_V_ERR_AKID_SKID_MISMATCH, X509AkidSkidMismatchException, KL_PC_X509_AKID_SKID_MISMATCH,           \
      "authority and subject key identifier mismatch")                                                       \
    X(X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, X509AkidIssuerSerialMismatchException,                         \
      KL_PC_X509_AKID_ISSUER_SERIAL_MISMATCH, "authority and issuer serial number mismatch")                 \
    X(X509_V_ERR_KEYUSAGE_NO_CERTSIGN, X509KeyusageNoCertsignException, KL_PC_X509_KEYUSAGE_NO_CERTSIGN,     \
      "key usage does not include certificate signing")                                                      \
    X(X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, X509UnableToGetCrlIssuerException,                                \
      KL_PC_X509_UNABLE_TO_GET_CRL_ISSUER, "unable to get CRL issuer certificate")                           \
    X(X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, X509UnhandledCriticalExtensionException,                      \
      KL_PC_X509_UNHANDLED_CRITICAL_EXTENSION, "unhandled critical extension")                               \
    X(X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, X509KeyusageNoCrlSignException, KL_PC_X509_KEYUSAGE_NO_CRL_SIGN,      \
      "key usage does not include CRL signing")                                                              \
    X(X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, X509UnhandledCriticalCrlExtensionException,               \
      KL_PC_X509_UNHANDLED_CRITICAL_CRL_EXTENSION, "unhandled critical CRL extension")                       \
    X(X509_V_ERR_INVALID_NON_CA, X509InvalidNonCaException, KL_PC_X509_INVALID_NON_CA,                       \
      "invalid non-CA certificate (has CA markings)")                                                        \
    X(X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, X509ProxyPathLengthExceededException,                           \
      KL_PC_X509_PROXY_PATH_LENGTH_EXCEEDED, "proxy path length constraint exceeded")                        \
    X(X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, X509KeyusageNoDigitalSignatureException,                     \
      KL_PC_X509_KEYUSAGE_NO_DIGITAL_SIGNATURE, "key usage does not include digital signature")              \
    X(X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, X509ProxyCertificatesNotAllowedException,                   \
      KL_PC_X509_PROXY_CERTIFICATES_NOT_ALLOWED,                                                             \
      "proxy certificates not allowed, please set the appropriate flag")                                     \
    X(X509_V_ERR_INVALID_EXTENSION, X509InvalidExtensionException, KL_PC_X509_INVALID_EXTENSION,             \
      "invalid or inconsistent certificate extension")                                                       \
    X(X509_V_ERR_INVALID_POLICY_EXTENSION, X509InvalidPolicyExtensionException,                              \
      KL_PC_X509_INVALID_POLICY_EXTENSION, "invalid or inconsistent certificate policy extension")           \
    X(X509_V_ERR_NO_EXPLICIT_POLICY, X509NoExplicitPolicyException, KL_PC_X509_NO_EXPLICIT_POLICY,           \
      "no explicit policy")                                                                                  \
    X(X509_V_ERR_DIFFERENT_CRL_SCOPE, X509DifferentCrlScopeException, KL_PC_X509_DIFFERENT_CRL_SCOPE,        \
      "Different CRL scope")                                                                                 \
    X(X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, X509UnsupportedExtensionFeatureException,                    \
      KL_PC_X509_UNSUPPORTED_EXTENSION_FEATURE, "Unsupported extension feature")                             \
    X(X509_V_ERR_UNNESTED_RESOURCE, X509UnnestedResourceException, KL_PC_X509_UNNESTED_RESOURCE,             \
      "RFC 3779 resource not subset of parent's resources")                                                  \
    X(X509_V_ERR_PERMITTED_VIOLATION, X509PermittedViolationException, KL_PC_X509_PERMITTED_VIOLATION,       \
      "permitted subtree violation")                                                                         \
    X(X509_V_ERR_EXCLUDED_VIOLATION, X509ExcludedViolationException, KL_PC_X509_EXCLUDED_VIOLATION,          \
      "excluded subtree violation")                                                                          \
    X(X509_V_ERR_SUBTREE_MINMAX, X509SubtreeMinmaxException, KL_PC_X509_SUBTREE_MINMAX,                      \
      "name constraints minimum and maximum not supported")                                                  \
    X(X509_V_ERR_APPLICATION_VERIFICATION, X509ApplicationVerificationException,                             \
      KL_PC_X509_APPLICATION_VERIFICATION, "application verification failure")                               \
    X(X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, X509UnsupportedConstraintTypeException,                        \
      KL_PC_X509_UNSUPPORTED_CONSTRAINT_TYPE, "unsupported name constraint type")                            \
    X(X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, X509UnsupportedConstraintSyntaxException,                    \
      KL_PC_X509_UNSUPPORTED_CONSTRAINT_SYNTAX, "unsupported or invalid name constraint syntax")             \
    X(X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, X509UnsupportedNameSyntaxException,                                \
      KL_PC_X509_UNSUPPORTED_NAME_SYNTAX, "unsupported or invalid name syntax")                              \
    X(X509_V_ERR_CRL_PATH_VALIDATION_ERROR, X509CrlPathValidationErrorException,                             \
      KL_PC_X509_CRL_PATH_VALIDATION_ERROR, "CRL path validation error")
