#include "TesmondApi.h"

TesmondApi::TesmondApi(const TesmondPtr& plugin, const boost::shared_ptr<FB::BrowserHost>& host, CryptoBase*)
    : FB::JSAPIAuto(FB::JSAPIAuto::defaultDescription)
    , m_plugin(plugin)
    , m_host(host)
    , m_errorCodes(boost::make_shared<ErrorCodesApi>(m_host)) {
    registerProperty("version",
                     FB::make_property(this, &TesmondApi::version, FB::detail::properties::dummySetter()));
    registerProperty("errorCodes",
                     FB::make_property(this, &TesmondApi::errorCodes, FB::detail::properties::dummySetter()));
}

TesmondApi::~TesmondApi() = default;

std::string TesmondApi::version() const {
    return "4.0.5.0";
}

boost::weak_ptr<ErrorCodesApi> TesmondApi::errorCodes() const {
    return m_errorCodes;
}
