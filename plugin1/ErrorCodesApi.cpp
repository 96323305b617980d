#include "ErrorCodesApi.h"

#include "ErrorCode.h"

ErrorCodesApi::ErrorCodesApi(const boost::shared_ptr<FB::BrowserHost>&)
    : FB::JSAPIAuto(FB::JSAPIAuto::defaultDescription) {
    // Script may neither change a code nor add names to the object.
    setDynamicAttributes(false);
    for (const kl_pc_published_error& error : kl_pc_published_errors)
        registerAttribute(error.name, static_cast<int>(error.code), true);
}

ErrorCodesApi::~ErrorCodesApi() = default;
