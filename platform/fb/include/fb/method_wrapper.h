// Method and property wrappers: page arguments (a VariantList) to a member's typed parameters
// and the member's result back to a script value.
#pragma once

#include <boost/function.hpp>

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fb/variant.h"

namespace FB {

typedef boost::function<variant(const VariantList&)> CallMethodFunctor;
typedef boost::function<variant()> GetPropFunctor;
typedef boost::function<void(const variant&)> SetPropFunctor;

struct PropertyFunctors {
    GetPropFunctor get;
    SetPropFunctor set;  // empty: the property cannot be assigned
};

namespace detail {
namespace methods {

// How a parameter type takes its argument.
enum class ParamKind {
    Required,  // must be passed and must convert
    Optional,  // boost::optional<T>: absent when missing, null or undefined
    AnyValue,  // FB::variant: anything; missing gives the empty value
    OptionMap  // FB::VariantMap: must be passed; null and undefined give an empty map
};

template <class T>
struct param_kind {
    static constexpr ParamKind value = ParamKind::Required;
};
template <class T>
struct param_kind<boost::optional<T>> {
    static constexpr ParamKind value = ParamKind::Optional;
};
template <>
struct param_kind<variant> {
    static constexpr ParamKind value = ParamKind::AnyValue;
};
template <>
struct param_kind<VariantMap> {
    static constexpr ParamKind value = ParamKind::OptionMap;
};

// The type named in conversion texts: an optional parameter names the type it holds.
template <class T>
struct wanted_type {
    static std::string name() { return typeName<T>(); }
};
template <class T>
struct wanted_type<boost::optional<T>> {
    static std::string name() { return typeName<T>(); }
};

[[noreturn]] void throwNotOptional(std::size_t position);
[[noreturn]] void throwTooMany(std::size_t expected);
[[noreturn]] void throwConversion(const variant& given, const std::string& wanted, std::size_t position);

// Checks the argument count against the parameter kinds: too many, then the first missing required one.
void checkCount(const VariantList& in, const ParamKind* kinds, std::size_t count);

template <class T>
T convertArgument(const VariantList& in, std::size_t index) {
    constexpr ParamKind kind = param_kind<T>::value;
    if (index >= in.size()) {
        if constexpr (kind == ParamKind::AnyValue || kind == ParamKind::Optional)
            return T();
        else
            throwNotOptional(index + 1);  // checkCount has reported this already
    }
    const variant& arg = in[index];
    if constexpr (kind == ParamKind::AnyValue) {
        return arg;
    } else {
        if constexpr (kind == ParamKind::OptionMap) {
            if (arg.absent()) return VariantMap();
        }
        try {
            return arg.convert_cast<T>();
        } catch (const bad_variant_cast&) {
            throwConversion(arg, wanted_type<T>::name(), index + 1);
        }
    }
}

// Calls f with the page's arguments converted to Args and returns its result as a script value.
template <class R, class... Args>
class method_wrapper {
public:
    explicit method_wrapper(boost::function<R(Args...)> f)
        : m_f(std::move(f)) {}

    variant operator()(const VariantList& in) const {
        static const ParamKind kinds[sizeof...(Args) + 1] = {param_kind<std::decay_t<Args>>::value...};
        checkCount(in, kinds, sizeof...(Args));
        return call(in, std::index_sequence_for<Args...>());
    }

private:
    template <std::size_t... I>
    variant call(const VariantList& in, std::index_sequence<I...>) const {
        // Braced initialisation converts the arguments left to right.
        std::tuple<std::decay_t<Args>...> args{convertArgument<std::decay_t<Args>>(in, I)...};
        if constexpr (std::is_void<R>::value) {
            std::apply(m_f, args);
            return variant();
        } else {
            return variant(std::apply(m_f, args));
        }
    }

    boost::function<R(Args...)> m_f;
};

// The wrappers by arity, counting every parameter (the two callbacks of a scripting method included).
template <class C, class R, class A1, class A2, class A3>
using method_wrapper3 = method_wrapper<R, A1, A2, A3>;
template <class C, class R, class A1, class A2, class A3, class A4>
using method_wrapper4 = method_wrapper<R, A1, A2, A3, A4>;
template <class C, class R, class A1, class A2, class A3, class A4, class A5>
using method_wrapper5 = method_wrapper<R, A1, A2, A3, A4, A5>;
template <class C, class R, class A1, class A2, class A3, class A4, class A5, class A6>
using method_wrapper6 = method_wrapper<R, A1, A2, A3, A4, A5, A6>;
template <class C, class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7>
using method_wrapper7 = method_wrapper<R, A1, A2, A3, A4, A5, A6, A7>;

}  // namespace methods

namespace properties {
// A setter that accepts any assignment and ignores it.
SetPropFunctor dummySetter();
}  // namespace properties
}  // namespace detail

// A call functor for a member function of obj (which must outlive the functor).
template <class C, class R, class... Args>
CallMethodFunctor make_method(C* obj, R (C::*member)(Args...)) {
    return detail::methods::method_wrapper<R, Args...>(
        [obj, member](Args... args) -> R { return (obj->*member)(std::forward<Args>(args)...); });
}
template <class C, class R, class... Args>
CallMethodFunctor make_method(const C* obj, R (C::*member)(Args...) const) {
    return detail::methods::method_wrapper<R, Args...>(
        [obj, member](Args... args) -> R { return (obj->*member)(std::forward<Args>(args)...); });
}
// A call functor for any function object with a fixed signature.
template <class R, class... Args>
CallMethodFunctor make_function(const boost::function<R(Args...)>& f) {
    return detail::methods::method_wrapper<R, Args...>(f);
}

// A property whose getter is a member function; the setter is optional.
template <class C, class R>
PropertyFunctors make_property(C* obj, R (C::*getter)(), const SetPropFunctor& setter = SetPropFunctor()) {
    return PropertyFunctors{[obj, getter]() { return variant((obj->*getter)()); }, setter};
}
template <class C, class R>
PropertyFunctors make_property(const C* obj, R (C::*getter)() const,
                               const SetPropFunctor& setter = SetPropFunctor()) {
    return PropertyFunctors{[obj, getter]() { return variant((obj->*getter)()); }, setter};
}

}  // namespace FB
