// The fixture's certificates for token keys: issued for the key's own public
// value, so the token files them as user certificates under the key's id.
#include "core_fixture.h"

#include "Certificate.h"

namespace coretest {
namespace {

TEST_F(CoreTest, CertifiedTokenKeysAreStoredAsUserCertificatesOfTheirKeys) {
    login(first());
    for (const KeyKind& kind : keyKinds) {
        SCOPED_TRACE(kind.name);
        const std::string keyId = generate(first(), kind);
        const std::string pem = certify(keyId);
        EXPECT_EQ(Certificate(pem, 0).issuer().front().second, "Core Test CA");
        const std::string handle = store(pem, 0);
        EXPECT_EQ(
            crypto->device(slot, true, Pkcs11DeviceBase::CACHE_FOLLOWED)->certificate(handle)->category(),
            1u);
    }
}

}  // namespace
}  // namespace coretest
