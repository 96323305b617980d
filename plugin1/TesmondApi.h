// The scripting object of a plug-in element: what page script sees of it.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ErrorCodesApi.h"
#include "Tesmond.h"
#include "fb/FB.h"

class CryptoBase;

class TesmondApi : public FB::JSAPIAuto {
public:
    // Keeps the plug-in object only weakly and shares the host; the registry is not owned.
    TesmondApi(const TesmondPtr& plugin, const boost::shared_ptr<FB::BrowserHost>& host, CryptoBase* crypto);
    ~TesmondApi() override;

    // The property "version".
    std::string version() const;
    // The property "errorCodes": a page object that does not keep the error codes object alive.
    boost::weak_ptr<ErrorCodesApi> errorCodes() const;

private:
    boost::weak_ptr<Tesmond> m_plugin;
    boost::shared_ptr<FB::BrowserHost> m_host;
    boost::shared_ptr<ErrorCodesApi> m_errorCodes;
};
