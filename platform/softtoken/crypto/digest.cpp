// Incremental digests. The GOST ones run on the privately loaded gost engine,
// passed explicitly, so that a host which made another engine the default for
// those NIDs does not see these calls.
#include "internal.h"

#include <openssl/obj_mac.h>

namespace softtoken {
namespace crypto {

using namespace detail;

namespace {

// One supported digest. GOST rows are looked up in the gost engine by nid and leave builtin null;
// the others use the OpenSSL getter in builtin.
struct DigestRow {
    DigestKind kind;
    int nid;
    bool gost;
    const EVP_MD* (*builtin)();
};

const DigestRow kDigests[] = {
    {DigestKind::Gost94, NID_id_GostR3411_94, true, nullptr},
    {DigestKind::Gost12_256, NID_id_GostR3411_2012_256, true, nullptr},
    {DigestKind::Gost12_512, NID_id_GostR3411_2012_512, true, nullptr},
    {DigestKind::Sha1, NID_sha1, false, EVP_sha1},
    {DigestKind::Sha256, NID_sha256, false, EVP_sha256},
    {DigestKind::Sha512, NID_sha512, false, EVP_sha512},
    {DigestKind::Md5, NID_md5, false, EVP_md5},
};

// Linear search over the table; a kind with no row goes to fail with CKR_MECHANISM_INVALID.
const DigestRow& digestRow(DigestKind kind) {
    for (const DigestRow& row : kDigests)
        if (row.kind == kind) return row;
    fail(CKR_MECHANISM_INVALID, "unknown digest");
}

}  // namespace

struct Digest::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
    size_t size = 0;
    bool finished = false;
};

Digest::Digest(DigestKind kind)
    : impl_(new Impl) {
    const Openssl::ErrorMark guard;
    // The row is looked up before the context check, so an unknown kind reports
    // CKR_MECHANISM_INVALID even if the context allocation failed.
    const DigestRow& row = digestRow(kind);
    check(impl_->ctx != nullptr, "EVP_MD_CTX_new");
    // Built-in digests pass a null engine so OpenSSL uses its own implementation; GOST digests
    // pass the private engine to both the lookup and the init.
    ENGINE* engine = row.gost ? gostEngine() : nullptr;
    const EVP_MD* md = row.gost ? ENGINE_get_digest(engine, row.nid) : row.builtin();
    check(md != nullptr, "digest not available");
    check(EVP_DigestInit_ex(impl_->ctx.get(), md, engine) == 1, "EVP_DigestInit_ex");
    impl_->size = static_cast<size_t>(EVP_MD_get_size(md));
}

Digest::~Digest() = default;

void Digest::update(const unsigned char* data, size_t len) {
    const Openssl::ErrorMark guard;
    // Only final sets finished, so both update and final are refused once the digest has been
    // produced.
    if (impl_->finished) fail(CKR_FUNCTION_FAILED, "digest already finished");
    check(EVP_DigestUpdate(impl_->ctx.get(), data, len) == 1, "EVP_DigestUpdate");
}

Bytes Digest::final() {
    const Openssl::ErrorMark guard;
    if (impl_->finished) fail(CKR_FUNCTION_FAILED, "digest already finished");
    // The buffer is sized for the largest digest and then cut to the length OpenSSL reports, for
    // example 20 bytes for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) == 1, "EVP_DigestFinal_ex");
    impl_->finished = true;
    out.resize(len);
    return out;
}

size_t Digest::size() const {
    return impl_->size;
}

// One-shot form: the whole buffer goes in one update, then final.
Bytes digest(DigestKind kind, const Bytes& data) {
    Digest d(kind);
    d.update(data.data(), data.size());
    return d.final();
}

}  // namespace crypto
}  // namespace softtoken
