// FB::JSAPI: a scripting object as the browser boundary sees it.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>

#include <string>
#include <vector>

#include "fb/variant.h"

namespace FB {

class JSAPI : public boost::enable_shared_from_this<JSAPI>, boost::noncopyable {
public:
    virtual ~JSAPI() = default;

    virtual bool HasMethod(const std::string& name) const = 0;
    virtual bool HasProperty(const std::string& name) const = 0;
    // Script errors leave these as FB::script_error (or another standard exception).
    virtual variant GetProperty(const std::string& name) = 0;
    virtual void SetProperty(const std::string& name, const variant& value) = 0;
    virtual variant Invoke(const std::string& name, const VariantList& args) = 0;
    // Every member the page can reach: methods, properties and attributes.
    virtual std::vector<std::string> getMemberNames() const = 0;
};

template <class T, class U>
boost::shared_ptr<T> ptr_cast(const boost::shared_ptr<U>& p) {
    return boost::dynamic_pointer_cast<T>(p);
}

}  // namespace FB
