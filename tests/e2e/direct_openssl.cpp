// The benchmark's other side: the work of a page's sign, verify, digest and rawSign done directly
// with OpenSSL in this process, on the same token key and data. The token registry only loads the
// token module, logs in and hands over the token key and its certificate; every timed call is a
// plain OpenSSL call (CMS_sign, CMS_verify, EVP_Digest, EVP_PKEY_sign), reaching the token through
// the engine as the plug-in's calls do.
//
// kl_direct_openssl <module folder> <certificate handle> <CA certificate file> <calls>
// (KLSOFT_STATE names the token's state.) Prints one line per method: its name and the
// microseconds per call.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <kl/openssl_ptr.h>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "PinCache.h"
#include "PrivateKey.h"

namespace {

// The data every method works on, the same as the benchmark page's.
const std::string kText = "The quick brown fox jumps over the lazy dog";
const char* const kUserPin = "12345678";

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

Openssl::Ptr<BIO> memoryOf(const std::string& bytes) {
    return Openssl::Ptr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string derOf(CMS_ContentInfo* message) {
    const Openssl::Ptr<BIO> out(BIO_new(BIO_s_mem()));
    require(i2d_CMS_bio(out.get(), message) == 1, "i2d_CMS_bio");
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(size));
}

// Runs the call `calls` times and prints the microseconds per call.
void time(const char* name, long calls, const std::function<void()>& call) {
    for (int i = 0; i < 10; ++i) call();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) call();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    std::printf("%s %.1f\n", name, spent.count() / static_cast<double>(calls));
}

int run(const std::string& moduleFolder, const std::string& handle, const std::string& caFile, long calls) {
    EmptyPinCache pinCache;
    Crypto registry(Libp11Wrapper::instance(), &pinCache, moduleFolder);
    registry.enumerateDevices();
    Pkcs11DeviceBase* device = registry.device(0, false, Pkcs11DeviceBase::CACHE_FOLLOWED);
    device->login(kUserPin);
    device = registry.device(0, true, Pkcs11DeviceBase::CACHE_FOLLOWED);
    const boost::shared_ptr<CertificateBase> certificate = device->certificate(handle);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(certificate);
    EVP_PKEY* const tokenKey = key->getEvpPkey();
    require(registry.useDevice(device), "pointing the engine at the token");

    const Openssl::Ptr<BIO> caIn(BIO_new_file(caFile.c_str(), "r"));
    require(caIn != nullptr, "reading the CA certificate");
    const Openssl::Ptr<X509> ca(PEM_read_bio_X509(caIn.get(), nullptr, nullptr, nullptr));
    require(ca != nullptr, "reading the CA certificate");
    const Openssl::Ptr<X509_STORE> store(X509_STORE_new());
    require(X509_STORE_add_cert(store.get(), ca.get()) == 1, "X509_STORE_add_cert");

    const EVP_MD* const md = EVP_get_digestbyname("md_gost12_256");
    require(md != nullptr, "the GOST R 34.11-2012 digest");

    // Software hashing and no signed attributes, as the page's sign and verify use by default.
    registry.useHardwareHash(false);
    std::string signature;
    time("sign", calls, [&] {
        const Openssl::Ptr<BIO> content = memoryOf(kText);
        const Openssl::Ptr<CMS_ContentInfo> message(
            CMS_sign(certificate->x509(), tokenKey, nullptr, content.get(), CMS_BINARY | CMS_NOATTR));
        require(message != nullptr, "CMS_sign");
        signature = derOf(message.get());
    });
    time("verify", calls, [&] {
        const Openssl::Ptr<BIO> in = memoryOf(signature);
        const Openssl::Ptr<CMS_ContentInfo> message(d2i_CMS_bio(in.get(), nullptr));
        require(message != nullptr, "d2i_CMS_bio");
        require(CMS_verify(message.get(), nullptr, store.get(), nullptr, nullptr, CMS_BINARY) == 1,
                "CMS_verify");
    });
    // The page's digest always asks the token's module, as the engine's token digest does.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashSize = 0;
    registry.useHardwareHash(true);
    time("digest", calls, [&] {
        require(EVP_Digest(kText.data(), kText.size(), hash, &hashSize, md, nullptr) == 1, "EVP_Digest");
    });
    registry.useHardwareHash(false);
    time("rawSign", calls, [&] {
        const Openssl::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(tokenKey, nullptr));
        unsigned char raw[128];
        size_t rawSize = sizeof raw;
        require(context && EVP_PKEY_sign_init(context.get()) == 1 &&
                    EVP_PKEY_sign(context.get(), raw, &rawSize, hash, hashSize) == 1,
                "EVP_PKEY_sign");
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr
            << "usage: kl_direct_openssl <module folder> <certificate handle> <CA certificate file> <calls>"
            << std::endl;
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3], std::stol(argv[4]));
    } catch (const Exception& e) {
        std::cerr << "kl_direct_openssl: error " << e.errorCode() << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "kl_direct_openssl: " << e.what() << std::endl;
    }
    return 1;
}
