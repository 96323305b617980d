// CMS verification: signatures and content digests, the signers' certificate
// chains against the given CA certificates and those on the token, and the
// signers' revocation against given CRLs.
#include <kl/openssl_error_mark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "Cms.h"
#include "engine_err.h"
#include "libp11.h"
#include "CoreOptions.h"
#include "Crypto.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "TesmondCore.h"
#include "Util.h"

namespace {

// The verification options and their CMS flags; CMS_BINARY is always set, and
// CMS_NOINTERN when signer certificates are given.
const Cms::OptionFlags verifyOptions[] = {
    {"verifyCertificate", true, 0, CMS_NO_SIGNER_CERT_VERIFY},
};

// What a failed CMS_verify means, by the reason of its most recent error.
enum class Failure {
    mismatch,        // a content digest or a signature does not match: the answer is false
    chainFailed,     // a signer's certificate chain did not verify
    signerNotFound,  // a signer's certificate is in neither place it is looked for
};
const struct {
    int reason;
    Failure failure;
} verifyFailures[] = {
    {CMS_R_CONTENT_VERIFY_ERROR, Failure::mismatch},
    {CMS_R_VERIFICATION_FAILURE, Failure::mismatch},
    {CMS_R_CERTIFICATE_VERIFY_ERROR, Failure::chainFailed},
    {CMS_R_SIGNER_CERTIFICATE_NOT_FOUND, Failure::signerNotFound},
};

// Adds a copy of a trusted certificate to the store, which keeps a reference
// of its own. A certificate already there is no error.
void addAuthority(X509_STORE* store, X509* copy) {
    const Openssl::Ptr<X509> owned(copy);
    if (X509_STORE_add_cert(store, copy)) return;
    const unsigned long error = ERR_get_error();
    // OpenSSL 3 accepts a certificate twice; older versions refused it with this reason.
    if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return;
    BOOST_THROW_EXCEPTION(OpensslException(error));
}

void addCrl(X509_STORE* store, const std::string& pem) {
    const Openssl::Ptr<X509_CRL> crl(
        PEM_read_bio_X509_CRL(MemoryBio::over(pem.data(), pem.size()).get(), nullptr, nullptr, nullptr));
    if (!crl || !X509_STORE_add_crl(store, crl.get())) BOOST_THROW_EXCEPTION(OpensslException());
}

// The store a verification trusts: the given CA certificates and CRLs, and
// the authority certificates on the token.
struct TrustStore {
    Openssl::Ptr<X509_STORE> store;
    bool hasAuthorities;  // a CA certificate was given or is on the token
};

TrustStore trustStore(Pkcs11DeviceBase* device, const std::vector<std::string>& ca,
                      const std::vector<std::string>& crls) {
    TrustStore trusted{Openssl::Ptr<X509_STORE>(X509_STORE_new()), false};
    X509_STORE* const store = trusted.store.get();
    if (!store) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    for (const std::string& text : ca)
        addAuthority(store, Certificate(text, Cms::authorityCategory).x509_dup());
    for (const std::string& text : crls) addCrl(store, text);
    const std::vector<std::string> tokenAuthorities = device->enumerateCertificates(Cms::authorityCategory);
    for (const std::string& handle : tokenAuthorities)
        addAuthority(store, device->certificate(handle)->x509_dup());
    // Given CRLs are checked for each signer's own certificate, as
    // "openssl cms -verify -crl_check" does: a revoked signer fails, and so
    // does a signer whose issuer has no CRL among them.
    if (!crls.empty()) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    trusted.hasAuthorities = !ca.empty() || !tokenAuthorities.empty();
    return trusted;
}

// The detached content as CMS_verify is to read it: a memory BIO over the
// bytes under a null filter, which passes them on as they are. OpenSSL 3.0's
// CMS_verify copies content it is given in a memory BIO into a memory BIO of
// its own and never frees that copy when the message's digests cannot be set
// up (a digest algorithm it does not know); content behind a filter it reads
// where it is.
Openssl::Ptr<BIO> contentReader(const std::vector<uint8_t>& content) {
    Openssl::Ptr<BIO> filter(BIO_new(BIO_f_null()));
    if (!filter) raiseOpensslError();
    BIO_push(filter.get(), MemoryBio::over(content.data(), content.size()).release());
    return filter;
}

// Checks each signer's chain again to learn which certificate error stopped
// it, and raises that error; CertificateVerificationException when every
// chain verifies now.
[[noreturn]] void raiseChainError(CMS_ContentInfo* message, STACK_OF(X509) * signerCertificates,
                                  X509_STORE* store, unsigned int flags) {
    // Whatever the checks queue is no part of the answer.
    const Openssl::ErrorMark mark;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message);
    const auto certificateOf = [signers](int k) {
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, k), nullptr, &certificate, nullptr,
                                 nullptr);
        return certificate;
    };
    int withCertificate = 0;
    for (int k = 0; k < sk_CMS_SignerInfo_num(signers); ++k)
        if (certificateOf(k)) ++withCertificate;
    if (withCertificate < sk_CMS_SignerInfo_num(signers))
        CMS_set1_signers_certs(message, signerCertificates, flags);

    const Openssl::Ptr<STACK_OF(X509)> intermediates(CMS_get1_certs(message));
    const Openssl::Ptr<STACK_OF(X509_CRL)> crls(CMS_get1_crls(message));
    for (int k = 0; k < sk_CMS_SignerInfo_num(signers); ++k) {
        X509* const certificate = certificateOf(k);
        if (!certificate) continue;
        const Openssl::Ptr<X509_STORE_CTX> context(X509_STORE_CTX_new());
        if (!context || !X509_STORE_CTX_init(context.get(), store, certificate, intermediates.get()))
            BOOST_THROW_EXCEPTION(InternalErrorException());
        X509_STORE_CTX_set_default(context.get(), "smime_sign");
        if (crls) X509_STORE_CTX_set0_crls(context.get(), crls.get());
        if (X509_verify_cert(context.get()) < 1) {
            const int error = X509_STORE_CTX_get_error(context.get());
            if (error != X509_V_OK) processX509Error(error);
        }
    }
    BOOST_THROW_EXCEPTION(CertificateVerificationException());
}

// What a failed CMS_verify queued.
struct VerifyErrors {
    unsigned long earliest = 0;
    unsigned long latest = 0;
    // The first error of the token library or the token engine: a token
    // operation the check needed failed (a digest on the token).
    unsigned long token = 0;
};

// Takes the errors off the queue.
VerifyErrors takeVerifyErrors() {
    VerifyErrors errors;
    const int tokenLibrary = get_libp11_lib_error_code();
    const int tokenEngine = get_KLGE_lib_error_code();
    while (const unsigned long error = ERR_get_error()) {
        if (!errors.earliest) errors.earliest = error;
        errors.latest = error;
        const int library = ERR_GET_LIB(error);
        if (!errors.token && (library == tokenLibrary || library == tokenEngine)) errors.token = error;
    }
    return errors;
}

// The answer of a CMS_verify that failed, by the most recent (latest) of the
// errors it queued: false when a content digest or a signature does not
// match; any other failure raises the error it stands for, or the earliest
// error when its reason is not one of the verdicts. A digest or signature
// that was not computed, since a token operation failed, is no verdict: that
// failure is raised.
bool verdictOfFailure(CMS_ContentInfo* message, STACK_OF(X509) * signerCertificates, X509_STORE* store,
                      unsigned int flags, const VerifyErrors& errors) {
    if (errors.token) BOOST_THROW_EXCEPTION(OpensslException(errors.token));
    const unsigned long latest = errors.latest;
    // Only CMS's own reasons are verdicts: another library's error with the
    // same number (an ASN.1, X.509 or token engine reason 100, 109, 138 or
    // 158) is a failure like any other.
    if (ERR_GET_LIB(latest) == ERR_LIB_CMS)
        for (const auto& row : verifyFailures) {
            if (row.reason != ERR_GET_REASON(latest)) continue;
            switch (row.failure) {
                case Failure::mismatch:
                    return false;
                case Failure::chainFailed:
                    raiseChainError(message, signerCertificates, store, flags);
                case Failure::signerNotFound:
                    BOOST_THROW_EXCEPTION(BadParamsException("Signer's certificate not found"));
            }
        }
    BOOST_THROW_EXCEPTION(OpensslException(errors.earliest));
}

}  // namespace

bool TesmondCore::verify(unsigned long deviceId, const std::string& cms, const std::string& data,
                         const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                         const std::vector<std::string>& crls, const std::map<std::string, bool>& options) {
    const Lock held = lock();
    // The token's CA certificates are trusted too.
    Pkcs11DeviceBase* device = certificateReader(deviceId);
    useDevice(device);
    const bool hardwareHash = CoreOptions::value(options, CoreOptions::hardwareHash);
    m_registry->useHardwareHash(hardwareHash);

    if (cms.empty()) BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));
    const Openssl::Ptr<CMS_ContentInfo> message = Cms::fromBase64(cms);
    const int detached = CMS_is_detached(message.get());
    if (detached < 0) BOOST_THROW_EXCEPTION(OpensslException());
    if (detached == 0 && !data.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Signed data is passed in both CMS and options"));
    if (detached == 1 && data.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));

    std::vector<uint8_t> content;
    Openssl::Ptr<BIO> contentBio;
    if (!data.empty()) {
        content = CoreOptions::value(options, CoreOptions::base64)
                      ? Base64::decode<std::vector<uint8_t>>(data)
                      : std::vector<uint8_t>(data.begin(), data.end());
        contentBio = contentReader(content);
    }

    Openssl::Stack<X509> signerCertificates(X509_free);
    for (const std::string& text : certificates)
        signerCertificates.push(Certificate(text, Cms::otherCategory).x509_dup());

    const TrustStore trusted = trustStore(device, ca, crls);
    X509_STORE* const store = trusted.store.get();

    const unsigned int flags =
        CMS_BINARY | (certificates.empty() ? 0 : CMS_NOINTERN) | Cms::flagsOf(options, verifyOptions);
    if (!(flags & CMS_NO_SIGNER_CERT_VERIFY) && !trusted.hasAuthorities)
        BOOST_THROW_EXCEPTION(NoCaCertificatesFoundException(
            "CA certificates not found, but verifyCertificate option is true"));

    if (hardwareHash && sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(message.get())) > 1)
        BOOST_THROW_EXCEPTION(CantHardwareVerifyCMSException(
            "Hardware CMS verification with multiple signers is not supported"));

    VerifyErrors errors;
    {
        // What verification queues is read here and dropped.
        const Openssl::ErrorMark mark;
        if (CMS_verify(message.get(), signerCertificates.get(), store, contentBio.get(), nullptr, flags) == 1)
            return true;
        errors = takeVerifyErrors();
    }
    return verdictOfFailure(message.get(), signerCertificates.get(), store, flags, errors);
}
