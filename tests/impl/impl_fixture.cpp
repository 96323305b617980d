/*
 * Helpers and the ImplTest fixture's methods for the request translation's tests. SetUp builds the
 * core's fixture first, then a harness host and a TesmondImpl on the registry. TearDown drops them
 * in reverse order, so the object goes before the host and the core. The free functions turn a
 * call into an outcome code and build or read values.
 */
#include "impl_fixture.h"

#include <algorithm>

#include <openssl/evp.h>

namespace impltest {

// Only Exception and FB::bad_variant_cast are caught, so any other exception still reaches the
// test and fails it.
int outcomeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    } catch (const FB::bad_variant_cast&) {
        return kBadCast;
    }
    return 0;
}

std::set<std::string> keysOf(const FB::VariantMap& object) {
    std::set<std::string> keys;
    for (const auto& entry : object) keys.insert(entry.first);
    return keys;
}

std::string base64Of(const std::vector<unsigned char>& bytes) {
    // Base64 turns every 3 bytes, rounding up, into 4 characters, and EVP_EncodeBlock also writes
    // a terminating NUL, hence the extra byte: 5 bytes need 4 * 2 + 1 = 9.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(),
                                       static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so resizing to it drops the terminator.
    text.resize(static_cast<size_t>(length));
    return text;
}

std::vector<unsigned char> utf8String(const std::string& text) {
    // 0x0C is the UTF8String tag, and its length fits one byte only for texts below 128 bytes.
    std::vector<unsigned char> der = {0x0C, static_cast<unsigned char>(text.size())};
    for (const char c : text) der.push_back(static_cast<unsigned char>(c));
    return der;
}

void ImplTest::SetUp() {
    CoreTest::SetUp();
    host = boost::make_shared<FB::Harness::Host>();
    impl_ = std::make_unique<TesmondImpl>(crypto.get());
}

void ImplTest::TearDown() {
    // The object on the registry goes before the host and the core's fixture that it was built on.
    impl_.reset();
    host.reset();
    CoreTest::TearDown();
}

void ImplTest::loginImpl() {
    impl().login(slot, kUserPin);
}

FB::variant ImplTest::page(const FB::variant& value) const {
    return FB::Harness::toPage(host, value);
}

void ImplTest::bothForms(const std::string& name, const FB::VariantMap& options,
                         const std::function<void(const FB::VariantMap& options)>& body) const {
    {
        SCOPED_TRACE(name);
        body(options);
    }
    SCOPED_TRACE(name + ", as a page object");
    body(page(options).convert_cast<FB::VariantMap>());
}

bool ImplTest::hashedByToken(const std::vector<softtoken::testing::CallRecord>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const auto& call) {
        // A C_DigestInit with an empty parameter is the token hashing with its own algorithm, not
        // the software one.
        return call.function == "C_DigestInit" && call.parameter.empty();
    });
}

}  // namespace impltest
