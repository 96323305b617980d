// Building CMS SignedData: a new message or a signer added to an existing one,
// over content or over a hash the caller computed, and the Base64 form of
// messages.
#include "Cms.h"

#include <cctype>

#include <kl/openssl_error_mark.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "Certificate.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "TesmondCore.h"
#include "Util.h"

namespace {

// Adds the message digest and the message's content type to the signer's
// attributes and signs them; CMS_SignerInfo_sign adds the signing time. RFC
// 5652 requires the content type whenever there are signed attributes, and
// OpenSSL 3 refuses to sign or verify a signer without it.
void signAttributes(CMS_ContentInfo* message, CMS_SignerInfo* signer, const unsigned char* messageDigest,
                    int length) {
    if (!CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, messageDigest,
                                     length) ||
        !CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                     CMS_get0_eContentType(message), -1) ||
        CMS_SignerInfo_sign(signer) <= 0)
        BOOST_THROW_EXCEPTION(OpensslException());
}

// Runs sign(buffer, &length) over a buffer of the key's maximum signature size
// and hands the signature to the signer, which then owns the buffer.
template <typename Sign>
void signInto(CMS_SignerInfo* signer, EVP_PKEY* key, Sign sign) {
    const int size = EVP_PKEY_size(key);
    if (size <= 0) BOOST_THROW_EXCEPTION(OpensslException());
    Openssl::Ptr<unsigned char> buffer(static_cast<unsigned char*>(OPENSSL_malloc(size)));
    if (!buffer) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    size_t length = static_cast<size_t>(size);
    sign(buffer.get(), &length);
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(signer), buffer.release(), static_cast<int>(length));
}

// Whether the message already carries the certificate. Comparing makes
// OpenSSL cache each certificate's extension data, and a certificate with
// inconsistent extensions (two keyUsage extensions, say) queues "invalid
// certificate" there: no failure of the signing, so it is dropped. The
// message's certificates keep what was cached, so the comparisons that
// adding certificates to the message makes later queue nothing.
bool holdsCertificate(CMS_ContentInfo* message, X509* certificate) {
    const Openssl::ErrorMark mark;
    const Openssl::Ptr<STACK_OF(X509)> certificates(CMS_get1_certs(message));
    bool held = false;
    for (int k = 0; k < sk_X509_num(certificates.get()); ++k)
        if (X509_cmp(sk_X509_value(certificates.get(), k), certificate) == 0) held = true;
    return held;
}

// Whether a line, its white space left out, is Base64: characters of the
// alphabet, then at most two "=" of padding (a line of its own when the text
// was cut into lines just before them).
bool isBase64Line(const std::string& line) {
    const size_t data =
        line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    if (data == std::string::npos) return true;
    const size_t padding = line.size() - data;
    return padding <= 2 && line.find_first_not_of('=', data) == std::string::npos;
}

// The Base64 of the message that a text holds, its white space left out.
// PEM armour is taken off as from certificate texts. What is left is read in
// lines, as mail and MIME bodies carry a message, and as OpenSSL's Base64
// filter read them before, but in lines of any length: lines before the
// message that are not Base64 (header lines such as "Content-Type: ...") are
// passed over, the first Base64 line starts it, blank lines are skipped, and
// the first other line ends it, so that text after it (a signature after
// "-- ") is no part of it. A word line before the message ("Hello") is Base64
// and starts it, as it did in that filter. Empty when no line is Base64.
std::string messageBase64(const std::string& text) {
    const std::string unarmoured = Certificate::stripArmour(text);
    std::string base64;
    bool started = false;
    for (size_t start = 0; start < unarmoured.size();) {
        size_t end = unarmoured.find_first_of("\r\n", start);
        if (end == std::string::npos) end = unarmoured.size();
        std::string line;
        for (size_t at = start; at < end; ++at)
            if (!std::isspace(static_cast<unsigned char>(unarmoured[at]))) line += unarmoured[at];
        start = end + 1;
        if (line.empty()) continue;
        if (isBase64Line(line)) {
            base64 += line;
            started = true;
        } else if (started) {
            break;
        }
    }
    return base64;
}

Openssl::Ptr<CMS_ContentInfo> newMessage(unsigned int flags) {
    Openssl::Ptr<CMS_ContentInfo> message(CMS_ContentInfo_new());
    if (!message || !CMS_SignedData_init(message.get())) BOOST_THROW_EXCEPTION(OpensslException());
    // An empty content to be filled by CMS_final; a detached message has none.
    if (!(flags & CMS_DETACHED) && !CMS_set_detached(message.get(), 0))
        BOOST_THROW_EXCEPTION(OpensslException());
    return message;
}

// The message to co-sign, after the rule that content is given exactly for a
// detached message and with "detached" asked for. A message that already
// holds the signer's certificate does not get it again (flags gains CMS_NOCERTS).
Openssl::Ptr<CMS_ContentInfo> existingMessage(const std::vector<uint8_t>& der, bool contentGiven,
                                              X509* signer, unsigned int& flags) {
    Openssl::Ptr<CMS_ContentInfo> message(
        d2i_CMS_bio(MemoryBio::over(der.data(), der.size()).get(), nullptr));
    if (!message) BOOST_THROW_EXCEPTION(OpensslException());
    // A content type without content of its own (-1) is neither attached nor
    // detached, so no co-signing fits it. What the question queued is no part
    // of the answer.
    const int detached = Openssl::quietly([&] { return CMS_is_detached(message.get()); });
    if (detached < 0 || (detached == 1) != contentGiven || ((flags & CMS_DETACHED) != 0) != contentGiven)
        BOOST_THROW_EXCEPTION(BadParamsException("Can't add attached signature to detached or vice a versa"));
    // Asked also when the certificate is not to be added, for the caching
    // that holdsCertificate does.
    if (holdsCertificate(message.get(), signer)) flags |= CMS_NOCERTS;
    return message;
}

}  // namespace

namespace Cms {

std::string toBase64(CMS_ContentInfo* message) {
    const Openssl::Ptr<BIO> chain = MemoryBio::base64Over(MemoryBio::empty());
    if (i2d_CMS_bio(chain.get(), message) <= 0 || BIO_flush(chain.get()) <= 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    return MemoryBio::contents(BIO_next(chain.get()));
}

Openssl::Ptr<CMS_ContentInfo> fromBase64(const std::string& text) {
    // Text that is not Base64 leaves the parser nothing to read: it is
    // refused as the ASN.1 error that amounts to, as it always was.
    std::vector<uint8_t> der;
    try {
        der = Base64::decode<std::vector<uint8_t>>(messageBase64(text));
    } catch (const Base64DecodeException&) {
        BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(ERR_LIB_ASN1, 0, ASN1_R_NOT_ENOUGH_DATA)));
    }
    Openssl::Ptr<CMS_ContentInfo> message(
        d2i_CMS_bio(MemoryBio::over(der.data(), der.size()).get(), nullptr));
    if (!message) {
        if (ERR_peek_error() == 0) ERR_raise(ERR_LIB_ASN1, ASN1_R_NOT_ENOUGH_DATA);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return message;
}

void cmsHashSignFinal(CMS_ContentInfo* message, CMS_SignerInfo* signer, EVP_PKEY* key,
                      const std::vector<uint8_t>& hash, unsigned int flags, const EVP_MD* digest) {
    if (!(flags & CMS_NOATTR)) {
        signAttributes(message, signer, hash.data(), static_cast<int>(hash.size()));
        return;
    }
    signInto(signer, key, [&](unsigned char* signature, size_t* length) {
        evpSignHashFinal(hash, signature, length, key, digest);
    });
}

void evpSignHashFinal(const std::vector<uint8_t>& hash, unsigned char* signature, size_t* signatureLength,
                      EVP_PKEY* key, const EVP_MD* digest) {
    *signatureLength = static_cast<size_t>(EVP_PKEY_size(key));
    const Openssl::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) < 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), digest) < 1 ||
        EVP_PKEY_sign(context.get(), signature, signatureLength, hash.data(), hash.size()) < 1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

void addSigner(CMS_ContentInfo* message, CMS_SignerInfo* signer, const std::vector<uint8_t>& data,
               EVP_PKEY* key, const EVP_MD* digest, unsigned int flags) {
    const unsigned char* content = data.data();
    size_t length = data.size();
    if (data.empty()) {
        ASN1_OCTET_STRING** embedded = CMS_get0_content(message);
        if (embedded && *embedded) {
            content = ASN1_STRING_get0_data(*embedded);
            length = static_cast<size_t>(ASN1_STRING_length(*embedded));
        }
    }

    const Openssl::Ptr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || !EVP_DigestInit_ex(context.get(), digest, nullptr) ||
        !EVP_DigestUpdate(context.get(), content, length))
        BOOST_THROW_EXCEPTION(OpensslException());

    if (flags & CMS_NOATTR) {
        signInto(signer, key, [&](unsigned char* signature, size_t* signatureLength) {
            unsigned int made = 0;
            if (!EVP_SignFinal(context.get(), signature, &made, key))
                BOOST_THROW_EXCEPTION(OpensslException());
            *signatureLength = made;
        });
        return;
    }
    unsigned char messageDigest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_DigestFinal_ex(context.get(), messageDigest, &digestLength))
        BOOST_THROW_EXCEPTION(OpensslException());
    signAttributes(message, signer, messageDigest, static_cast<int>(digestLength));
}

}  // namespace Cms

CMS_ContentInfo* TesmondCore::cmsSign(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certificates,
                                      const std::vector<uint8_t>& data, const std::vector<uint8_t>& cms,
                                      unsigned int flags, const EVP_MD* digest, DataFormat format) {
    if (format == DATA_FORMAT_HASH && data.size() != static_cast<size_t>(EVP_MD_size(digest)))
        BOOST_THROW_EXCEPTION(DataLenRangeException());

    // Freed on every way out but the return.
    Openssl::Ptr<CMS_ContentInfo> message =
        cms.empty() ? newMessage(flags) : existingMessage(cms, !data.empty(), signer, flags);

    CMS_SignerInfo* const signerInfo = CMS_add1_signer(message.get(), signer, key, digest, flags);
    if (!signerInfo) BOOST_THROW_EXCEPTION(OpensslException());
    for (int k = 0; k < sk_X509_num(certificates); ++k)
        if (!CMS_add1_cert(message.get(), sk_X509_value(certificates, k)))
            BOOST_THROW_EXCEPTION(OpensslException());

    if (format == DATA_FORMAT_HASH) {
        Cms::cmsHashSignFinal(message.get(), signerInfo, key, data, flags, digest);
    } else if (cms.empty()) {
        const Openssl::Ptr<BIO> content = MemoryBio::over(data.data(), data.size());
        if (!CMS_final(message.get(), content.get(), nullptr, flags))
            BOOST_THROW_EXCEPTION(OpensslException());
    } else {
        Cms::addSigner(message.get(), signerInfo, data, key, digest, flags);
    }
    return message.release();
}
