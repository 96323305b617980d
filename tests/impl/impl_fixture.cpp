#include "impl_fixture.h"

namespace impltest {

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

void ImplTest::SetUp() {
    CoreTest::SetUp();
    host = boost::make_shared<FB::Harness::Host>();
    impl_ = std::make_unique<TesmondImpl>(crypto.get());
}

void ImplTest::TearDown() {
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

}  // namespace impltest
