// The worker side of the scripting methods: what a queued call does on the plug-in object's
// worker thread, and how its outcome reaches the page's callbacks.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ErrorCode.h"
#include "Exception.h"
#include "TesmondImpl.h"
#include "fb/FB.h"

// A list as one script array: each element converted to a script value, in order.
template <class T>
FB::variant makeFbType(const std::vector<T>& list);
extern template FB::variant makeFbType<std::string>(const std::vector<std::string>& list);

namespace TesmondFunctions {

// The arguments a result callback receives: one script value, or none for an operation
// without a result.
template <class R>
FB::VariantList resultArguments(const R& result) {
    return FB::VariantList{FB::variant(result)};
}
inline FB::VariantList resultArguments(const std::vector<std::string>& result) {
    return FB::VariantList{makeFbType(result)};
}

// Hands a code and its text to the page's error callback, later on the browser thread; nothing
// happens without a callback. A delivery that fails in its turn is dropped, so that neither the
// worker thread nor the calling member stops over it.
void reportError(const FB::JSObjectPtr& errorCallback, int code, const std::string& text);

// The worker function of every scripting method: runs the operation on the bound request
// translation with the values the member copied, and hands the result to resultCallback or the
// error to errorCallback. Nothing escapes: the worker queue runs the next task regardless.
template <class R, class... Params>
void runOperation(TesmondImpl* impl, R (TesmondImpl::*operation)(Params...),
                  const FB::JSObjectPtr& resultCallback, const FB::JSObjectPtr& errorCallback,
                  const std::decay_t<Params>&... args) {
    try {
        if (!resultCallback) throw FB::invalid_arguments();
        FB::VariantList result;
        if constexpr (std::is_void<R>::value)
            (impl->*operation)(args...);
        else
            result = resultArguments((impl->*operation)(args...));
        resultCallback->InvokeAsync("", result);
    } catch (const Exception& e) {
        FBLOG_DEBUG(__PRETTY_FUNCTION__, boost::diagnostic_information(e));
        reportError(errorCallback, e.errorCode(), e.what());
    } catch (const FB::bad_variant_cast& e) {
        // A script value of the wrong kind, such as an option, met while the operation read it.
        FBLOG_DEBUG(__PRETTY_FUNCTION__, e.what() << ": from " << e.from() << " to " << e.to());
        reportError(errorCallback, KL_PC_BAD_PARAMS, e.what());
    } catch (const std::exception& e) {
        reportError(errorCallback, Exception::defaultErrorCode(), e.what());
    }
}

}  // namespace TesmondFunctions
