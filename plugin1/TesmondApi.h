// The scripting object of a plug-in element: what page script sees of it. Its two properties,
// its constants and its methods are registered in the constructor; every method runs one call
// protocol over the request translation's operation of the same name.
#pragma once

#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ErrorCodesApi.h"
#include "Tesmond.h"
#include "TesmondImpl.h"
#include "fb/FB.h"

class CryptoBase;

class TesmondApi : public FB::JSAPIAuto {
public:
    // A page function in a callback position: absent when missing, null or undefined.
    typedef boost::optional<FB::JSObjectPtr> Callback;

    // Keeps the plug-in object only weakly and shares the host; the registry is not owned.
    TesmondApi(const TesmondPtr& plugin, const boost::shared_ptr<FB::BrowserHost>& host, CryptoBase* crypto);
    ~TesmondApi() override;

    // The property "version".
    std::string version() const;
    // The property "errorCodes": a page object that does not keep the error codes object alive.
    boost::weak_ptr<ErrorCodesApi> errorCodes() const;
    bool get_valid() override;

    // A strong reference to the plug-in object; "The plugin is invalid" when it is gone.
    TesmondPtr lockPlugin();

private:
    // The call protocol, once for every method: see TesmondApi.cpp.
    template <class R, class... Params, class Arrange>
    R call(R (TesmondImpl::*operation)(Params...), const Arrange& arrangeCallbacks, Callback resultCallback,
           Callback errorCallback, const std::decay_t<Params>&... args);
    // The framework's method wrapper over the protocol for one operation: the operation's own
    // parameters, then the two callbacks.
    template <class R, class... Params, class Arrange>
    FB::CallMethodFunctor method(R (TesmondImpl::*operation)(Params...), const Arrange& arrangeCallbacks);
    template <class R, class... Params>
    FB::CallMethodFunctor method(R (TesmondImpl::*operation)(Params...));

    // Members in this order, so that they go in reverse: the error codes object first, the
    // plug-in reference last.
    boost::weak_ptr<Tesmond> m_plugin;
    boost::shared_ptr<FB::BrowserHost> m_host;
    TesmondImpl m_impl;
    boost::shared_ptr<ErrorCodesApi> m_errorCodes;
};
