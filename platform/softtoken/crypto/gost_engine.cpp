// Private handle on the gost engine. Loading by id neither registers the
// engine for any algorithm nor reads a configuration, so the host's own
// defaults stay untouched; every GOST call that needs the engine passes it
// explicitly.
#include "internal.h"

#include <mutex>

namespace softtoken {
namespace crypto {
namespace detail {

ENGINE* gostEngine() {
    static std::mutex lock;
    static ENGINE* engine = nullptr;  // functional reference, kept until process end
    std::lock_guard<std::mutex> hold(lock);
    if (engine == nullptr) {
        ENGINE* e = ENGINE_by_id("gost");
        if (e == nullptr) fail(CKR_FUNCTION_FAILED, "the gost engine cannot be loaded");
        const int initialised = ENGINE_init(e);
        ENGINE_free(e);  // drop the structural reference; ENGINE_init holds a functional one
        if (!initialised) fail(CKR_FUNCTION_FAILED, "the gost engine cannot be initialised");
        engine = e;
    }
    return engine;
}

}  // namespace detail
}  // namespace crypto
}  // namespace softtoken
