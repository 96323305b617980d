#include "TesmondApi.h"

#include <utility>

#include "Exception.h"
#include "ScriptCodes.h"
#include "TesmondFunctions.h"

namespace {

// How a constant is held, and so what the page reads: an int as a number, an unsigned long as
// a string of its decimal digits.
enum class HeldAs { Int, UnsignedLong };

struct ScriptConstant {
    const char* name;
    unsigned long value;
    HeldAs heldAs;
};

// The constants of the scripting object, in registration order. Each row names the enumerator
// that the model, the core or ScriptCodes gives the value, so that the page reads the same
// numbers the operations check.
// clang-format off
#define KL_INT(scope, name)   {#name, scope::name, HeldAs::Int}
#define KL_ULONG(scope, name) {#name, scope::name, HeldAs::UnsignedLong}
const ScriptConstant scriptConstants[] = {
    KL_INT(ScriptCodes, CERT_CATEGORY_UNSPEC),
    KL_INT(ScriptCodes, CERT_CATEGORY_USER),
    KL_INT(ScriptCodes, CERT_CATEGORY_CA),
    KL_INT(ScriptCodes, CERT_CATEGORY_OTHER),

    KL_INT(ScriptCodes, CERT_INFO_SERIAL_NUMBER),

    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_DES),
    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_3DES),
    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_AES128),
    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_AES192),
    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_AES256),
    KL_ULONG(Pkcs11DeviceBase, CIPHER_ALGORITHM_GOST28147),

    KL_ULONG(ScriptCodes, KEY_TYPE_COMMON),
    KL_ULONG(ScriptCodes, KEY_TYPE_JOURNAL),

    KL_INT(Pkcs11DeviceBase, TOKEN_TYPE_KALVERN_LUM),
    KL_INT(Pkcs11DeviceBase, TOKEN_TYPE_KALVERN_LUM_SC),
    KL_INT(Pkcs11DeviceBase, TOKEN_TYPE_KALVERN_TIX),
    KL_INT(Pkcs11DeviceBase, TOKEN_TYPE_KALVERN_DRAVEL_2),
    KL_INT(Pkcs11DeviceBase, TOKEN_TYPE_UNKNOWN),

    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_MODEL),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_READER),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_LABEL),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_DEVICE_TYPE),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_SERIAL),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_IS_PIN_CACHED),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_IS_LOGGED_IN),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_FORMATS),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_ALGORITHMS),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_SUPPORTED_MECHANISMS),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_SPEED),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_FEATURES),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_PIN_RETRIES_LEFT),
    KL_ULONG(Pkcs11DeviceBase, TOKEN_INFO_PINS_INFO),

    KL_ULONG(ScriptCodes, BIO_TYPE_NOT_SUPPORTED),
    KL_ULONG(ScriptCodes, BIO_TYPE_NOT_SPECIFIED),

    KL_INT(PrivateKeyBase, KEY_INFO_ALGORITHM),

    KL_INT(TesmondCore, DATA_FORMAT_BASE64),
    KL_INT(TesmondCore, DATA_FORMAT_PLAIN),
    KL_INT(TesmondCore, DATA_FORMAT_HASH),

    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_GOST3411_94),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_GOST3411_12_256),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_GOST3411_12_512),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_MD5),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_SHA1),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_SHA256),
    KL_ULONG(Pkcs11DeviceBase, HASH_TYPE_SHA512),

    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_GOST3410_2001),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_GOST3410_2012_256),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_GOST3410_2012_512),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_512),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_768),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_1024),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_1280),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_1536),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_1792),
    KL_ULONG(Pkcs11DeviceBase, PUBLIC_KEY_ALGORITHM_RSA_2048),

    KL_INT(ScriptCodes, DEVICE_DATA_FORMAT_PLAIN),
    KL_INT(ScriptCodes, DEVICE_DATA_FORMAT_RAW),
    KL_INT(ScriptCodes, DEVICE_DATA_FORMAT_DRAVEL2),
    KL_INT(ScriptCodes, DEVICE_DATA_FORMAT_XML),
    KL_INT(ScriptCodes, DEVICE_DATA_FORMAT_TARNOWICK),

    KL_ULONG(ScriptCodes, ENUMERATE_DEVICES_UNDEFINED),
    KL_ULONG(ScriptCodes, ENUMERATE_DEVICES_LIST),
    KL_ULONG(ScriptCodes, ENUMERATE_DEVICES_EVENTS),
};
#undef KL_ULONG
#undef KL_INT
// clang-format on

// The callbacks as the page passed them: every method but enumerateDevices.
struct KeepCallbacks {
    template <class... Values>
    void operator()(const Values&...) const {}
};

// enumerateDevices(resultCallback, errorCallback): given one callback, the callbacks move one
// place, the first argument (which also stays the options) becoming the result callback, so the
// call is queued. A first argument that is no object fails while the error callback is still
// absent.
struct ShiftCallbacks {
    void operator()(TesmondApi::Callback& resultCallback, TesmondApi::Callback& errorCallback,
                    const boost::optional<FB::variant>& options) const {
        if (errorCallback || !resultCallback) return;
        FB::JSObjectPtr first = options ? options->convert_cast<FB::JSObjectPtr>() : FB::JSObjectPtr();
        errorCallback = std::move(resultCallback);
        resultCallback = std::move(first);
    }
};

}  // namespace

// The call protocol of every method, on the browser thread. Without both callbacks the operation
// runs at once and its result is returned; with both, a task bound to the worker function, the
// request translation, copies of the arguments and the two page functions is queued on the
// plug-in object's worker and the result type's default is returned. The task holds a plain
// pointer to m_impl: the plug-in object releases this object only once its queue is idle.
//
// Errors: an Exception becomes a script exception whose message is its code in decimal; any
// other standard exception (a plug-in object that is gone, a script value the operation cannot
// convert) goes to the error callback as code 1 when the page passed one, and otherwise becomes
// the script exception "1".
template <class R, class... Params, class Arrange>
R TesmondApi::call(R (TesmondImpl::*operation)(Params...), const Arrange& arrangeCallbacks,
                   Callback resultCallback, Callback errorCallback, const std::decay_t<Params>&... args) {
    try {
        // Held until the member returns, so the plug-in object and its queue exist while queueing.
        const TesmondPtr plugin = lockPlugin();
        arrangeCallbacks(resultCallback, errorCallback, args...);
        if (!resultCallback || !errorCallback) return (m_impl.*operation)(args...);
        TesmondImpl* impl = &m_impl;
        plugin->schedule([impl, operation, args..., onResult = *resultCallback, onError = *errorCallback] {
            TesmondFunctions::runOperation(impl, operation, onResult, onError, args...);
        });
        return R();
    } catch (const Exception& e) {
        throw FB::script_error(std::to_string(e.errorCode()));
    } catch (const std::exception& e) {
        if (!errorCallback) throw FB::script_error(std::to_string(Exception::defaultErrorCode()));
        TesmondFunctions::reportError(*errorCallback, Exception::defaultErrorCode(), e.what());
        return R();
    }
}

template <class R, class... Params, class Arrange>
FB::CallMethodFunctor TesmondApi::method(R (TesmondImpl::*operation)(Params...),
                                         const Arrange& arrangeCallbacks) {
    return FB::make_function(boost::function<R(std::decay_t<Params>..., Callback, Callback)>(
        [this, operation, arrangeCallbacks](std::decay_t<Params>... args, Callback resultCallback,
                                            Callback errorCallback) {
            return call(operation, arrangeCallbacks, std::move(resultCallback), std::move(errorCallback),
                        args...);
        }));
}

template <class R, class... Params>
FB::CallMethodFunctor TesmondApi::method(R (TesmondImpl::*operation)(Params...)) {
    return method(operation, KeepCallbacks());
}

TesmondApi::TesmondApi(const TesmondPtr& plugin, const boost::shared_ptr<FB::BrowserHost>& host,
                       CryptoBase* crypto)
    : FB::JSAPIAuto(FB::JSAPIAuto::defaultDescription)
    , m_plugin(plugin)
    , m_host(host)
    , m_impl(crypto)
    , m_errorCodes(boost::make_shared<ErrorCodesApi>(m_host)) {
    registerProperty("version",
                     FB::make_property(this, &TesmondApi::version, FB::detail::properties::dummySetter()));
    registerProperty("errorCodes",
                     FB::make_property(this, &TesmondApi::errorCodes, FB::detail::properties::dummySetter()));

    // Dynamic attributes stay on: a page assignment replaces a constant on this object only,
    // and no operation reads the constants back.
    for (const ScriptConstant& constant : scriptConstants) {
        const FB::variant value = constant.heldAs == HeldAs::Int
                                      ? FB::variant(static_cast<int>(constant.value))
                                      : FB::variant(constant.value);
        registerAttribute(constant.name, value, true);
    }

    // The methods in registration order.
    // clang-format off
#define KL_METHOD(name) {#name, method(&TesmondImpl::name)}
    const std::pair<const char*, FB::CallMethodFunctor> methods[] = {
        KL_METHOD(authenticate),
        KL_METHOD(changePin),
        KL_METHOD(cmsDecrypt),
        KL_METHOD(cmsEncrypt),
        KL_METHOD(createPkcs10),
        KL_METHOD(deleteCertificate),
        KL_METHOD(deleteKeyPair),
        KL_METHOD(derive),
        KL_METHOD(digest),
        KL_METHOD(enumerateCertificates),
        {"enumerateDevices", method(&TesmondImpl::enumerateDevices, ShiftCallbacks())},
        KL_METHOD(enumerateKeys),
        KL_METHOD(formatToken),
        KL_METHOD(generateKeyPair),
        KL_METHOD(getCertificate),
        KL_METHOD(getCertificateInfo),
        KL_METHOD(getDeviceInfo),
        KL_METHOD(getDeviceLabel),
        KL_METHOD(getDeviceModel),
        KL_METHOD(getDeviceType),
        KL_METHOD(getJournal),
        KL_METHOD(getKeyByCertificate),
        KL_METHOD(getKeyLabel),
        KL_METHOD(getKeyInfo),
        KL_METHOD(getPublicKeyValue),
        KL_METHOD(importCertificate),
        KL_METHOD(login),
        KL_METHOD(logout),
        KL_METHOD(parseCertificate),
        KL_METHOD(parseCertificateFromString),
        KL_METHOD(rawSign),
        KL_METHOD(removePin),
        KL_METHOD(savePin),
        KL_METHOD(setKeyLabel),
        KL_METHOD(sign),
        KL_METHOD(unblockUserPin),
        KL_METHOD(verify),
    };
#undef KL_METHOD
    // clang-format on
    for (const auto& entry : methods) registerMethod(entry.first, entry.second);
}

TesmondApi::~TesmondApi() = default;

std::string TesmondApi::version() const {
    return KL_PLUGIN_VERSION;
}

boost::weak_ptr<ErrorCodesApi> TesmondApi::errorCodes() const {
    return m_errorCodes;
}

bool TesmondApi::get_valid() {
    return true;
}

TesmondPtr TesmondApi::lockPlugin() {
    TesmondPtr plugin = m_plugin.lock();
    if (!plugin) throw FB::script_error("The plugin is invalid");
    return plugin;
}
