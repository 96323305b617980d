#include "TesmondFunctions.h"

template <class T>
FB::variant makeFbType(const std::vector<T>& list) {
    FB::VariantList values;
    values.reserve(list.size());
    for (const T& item : list) values.push_back(FB::variant(item));
    return values;
}
template FB::variant makeFbType<std::string>(const std::vector<std::string>& list);

namespace TesmondFunctions {

void reportError(const FB::JSObjectPtr& errorCallback, int code, const std::string& text) {
    if (!errorCallback) return;
    try {
        errorCallback->InvokeAsync("", FB::VariantList{code, text});
    } catch (const std::exception& e) {
        // The page's host is gone or memory ran out: there is nobody left to tell.
        FBLOG_DEBUG("TesmondFunctions::reportError", "error " << code << " not delivered: " << e.what());
    }
}

}  // namespace TesmondFunctions
