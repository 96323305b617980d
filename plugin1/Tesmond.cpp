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
