#include "Tesmond.h"

#include <unistd.h>

#include <exception>
#include <new>

#include <boost/filesystem/path.hpp>

#include "Crypto.h"
#include "Libp11Wrapper.h"
#include "PinCache.h"
#include "TesmondApi.h"

// The PIN cache is declared before the registry that points at it, so that at image teardown
// the registry goes first.
boost::scoped_ptr<PinCacheBase> gPinCache;
boost::scoped_ptr<CryptoBase> Tesmond::m_crypto;

namespace {

// A registry still there when the process ends: the host ended without NP_Shutdown (a browser
// that crashes, is killed at its own shutdown or skips the call on a fast exit). Its destructor
// would call into the vendor's module, whose own static objects may be gone by then: the module
// makes them on first use, so the process destroys them before anything made earlier, this
// image's statics included. So nothing may delete the registry then; the token's sessions and
// logins end with the process instead.
class RegistryAtExit {
public:
    // Declared after Tesmond::m_crypto, so destroyed before it: hands a registry still there to a
    // holder that is never destroyed (built in place in static storage, so it needs no memory).
    ~RegistryAtExit() {
        typedef boost::scoped_ptr<CryptoBase> Holder;
        if (!Tesmond::m_crypto) return;
        alignas(Holder) static unsigned char kept[sizeof(Holder)];
        (new (kept) Holder())->swap(Tesmond::m_crypto);
    }
} registryAtExit;

}  // namespace

void Tesmond::StaticInitialize() {}

void Tesmond::StaticDeinitialize() {
    m_crypto.reset();
    Libp11Wrapper::release();
}

std::string Tesmond::pinCacheLockName(uid_t uid) {
    return "klplugin-pcache-" + std::to_string(uid);
}

Tesmond::Tesmond() = default;

Tesmond::~Tesmond() {
    m_api.reset();
    if (m_host) m_host->freeRetainedObjects();
    // m_pool's destructor then runs every queued task and joins the worker.
}

bool Tesmond::HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) {
    return false;
}

void Tesmond::shutdown() {
    m_pool.waitIdle();
}

FB::JSAPIPtr Tesmond::createJSAPI() {
    return boost::make_shared<TesmondApi>(FB::ptr_cast<Tesmond>(shared_from_this()), m_host, m_crypto.get());
}

bool Tesmond::isWindowless() {
    return true;
}

void Tesmond::setFSPath(const std::string& path) {
    FB::PluginCore::setFSPath(path);
    if (m_crypto) return;

    // The executable's folder also holds the vendor's module and the PIN cache file.
    const std::string dir = boost::filesystem::path(path).parent_path().string();
    try {
        gPinCache.reset(new PinCache(dir, pinCacheLockName(getuid())));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Without its lock the cache cannot be shared safely: the plug-in works without one.
        gPinCache.reset(new EmptyPinCache());
    }
    // A failure leaves the registry empty, so the next plug-in object tries again.
    m_crypto.reset(new Crypto(Libp11Wrapper::instance(), gPinCache.get(), dir));
}

void Tesmond::schedule(const boost::function<void()>& task) {
    m_pool.schedule(task);
}
