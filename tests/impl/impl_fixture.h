// Fixture of the request translation's tests over the software token.
//
// ImplTest is the core's fixture (coretest::CoreTest: the software token with its one token
// in `slot`, the registry `crypto`, soft() for the token's control commands, certify and
// store for certificates) with:
// - impl(): a TesmondImpl on the registry, standing for one scripting object; it logs in
//   itself (loginImpl()), since a login wish belongs to the object that logged in;
// - page(value): the value as a page passes it (lists and maps become page arrays and page
//   objects of a harness host whose browser thread is the test's);
// - bothForms(name, options, body): body run with the options as a test writes them and
//   again as a page passes them, under a trace of the name;
// - tokenCalls(call) and called(calls, function) of the core's fixture; hashedByToken() tells
//   whether the token hashed with its own algorithm (a digest mechanism without the parameter
//   that asks for the software one);
// - outcomeOf(call): 0 when the call returns, the code of the Exception it raised, or
//   kBadCast for the framework's conversion error;
// - keysOf(object), base64Of(bytes) and utf8String(text) for building and reading values.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fb/harness.h>

#include "TesmondImpl.h"
#include "core_fixture.h"

namespace impltest {

using coretest::kSoPin;
using coretest::kUserPin;

// The outcome of a call that raised FB::bad_variant_cast.
constexpr int kBadCast = -1;

int outcomeOf(const std::function<void()>& call);

// The property names of a script object.
std::set<std::string> keysOf(const FB::VariantMap& object);
// Base64 on one line.
std::string base64Of(const std::vector<unsigned char>& bytes);
// The DER of a UTF8String of a text shorter than 128 bytes.
std::vector<unsigned char> utf8String(const std::string& text);

class ImplTest : public coretest::CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    TesmondImpl& impl() { return *impl_; }
    void loginImpl();
    FB::variant page(const FB::variant& value) const;
    void bothForms(const std::string& name, const FB::VariantMap& options,
                   const std::function<void(const FB::VariantMap& options)>& body) const;
    static bool hashedByToken(const std::vector<softtoken::testing::CallRecord>& calls);

    FB::Harness::HostPtr host;

private:
    std::unique_ptr<TesmondImpl> impl_;
};

}  // namespace impltest
