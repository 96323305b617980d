// The error codes object: the published error codes as read-only attributes, so that pages can
// compare the code they receive with a named constant.
#pragma once

#include <boost/shared_ptr.hpp>

#include "fb/FB.h"

class ErrorCodesApi : public FB::JSAPIAuto {
public:
    // Registers one read-only attribute per published code, in the table's order. The host is
    // neither used nor kept.
    explicit ErrorCodesApi(const boost::shared_ptr<FB::BrowserHost>& host);
    ~ErrorCodesApi() override;
};
