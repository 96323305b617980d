// The plug-in object: one per plug-in element, with its own worker thread, and the first-use
// creation of the process-wide PIN cache and token registry.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "fb/FB.h"

class CryptoBase;
class PinCacheBase;

// The process's PIN cache, handed to the registry, which does not own it. Replaced each time a
// registry is made; destroyed with the plug-in image.
extern boost::scoped_ptr<PinCacheBase> gPinCache;

class Tesmond : public FB::PluginCore {
public:
    // The process's token registry; empty until the first successful setFSPath and again after
    // StaticDeinitialize. One still there when the process ends is left to the process's end,
    // never deleted, since the vendor's module may be torn down by then.
    static boost::scoped_ptr<CryptoBase> m_crypto;

    // Called by the factory when the first module of the process is made: nothing to do.
    static void StaticInitialize();
    // Called by the factory when the last module goes: deletes the registry, then releases the
    // token library seam. The PIN cache stays until a new registry is made.
    static void StaticDeinitialize();

    // The name of the PIN cache's lock for a user id: "klplugin-pcache-" and the id in decimal.
    static std::string pinCacheLockName(uid_t uid);

    // Starts the worker thread.
    Tesmond();
    // Releases the scripting object and the objects the host retained, then runs what is still
    // queued and joins the worker.
    ~Tesmond() override;

    bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
    // Blocks until no task is queued or running.
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override;
    // Stores the path of the plug-in image; the first plug-in object of a process (or the first
    // after a failed attempt) also makes the PIN cache and the registry from the image's folder.
    void setFSPath(const std::string& path) override;

    // Queues a task on this object's worker: tasks run one at a time, in order, and must not let
    // an exception escape.
    void schedule(const boost::function<void()>& task);

private:
    FB::WorkerQueue m_pool;
};

typedef boost::shared_ptr<Tesmond> TesmondPtr;
