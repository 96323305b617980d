// Plug-in object base and the instance life cycle.
#include "fb/PluginCore.h"

#include <stdexcept>

#include "fb/log.h"

namespace FB {

// Creates the root scripting object on first request and returns the same object afterwards. If
// createJSAPI returns null, nothing is cached and the next call tries again.
JSAPIPtr PluginCore::getRootJSAPI() {
    if (!m_api) m_api = createJSAPI();
    return m_api;
}

// Parses ';'-separated "type:field:description" entries into a map from type to description. For
// example, "a/b:x:Desc;c/d:y" gives a/b → "Desc" and c/d → "", because the second entry has no
// second ':'. An entry without any ':' maps the whole entry to "". When a type appears twice,
// emplace keeps the first one.
std::map<std::string, std::string> mimeDescriptions(const std::string& mimeString) {
    std::map<std::string, std::string> descriptions;
    std::size_t begin = 0;
    while (begin < mimeString.size()) {
        std::size_t end = mimeString.find(';', begin);
        if (end == std::string::npos) end = mimeString.size();
        std::string entry = mimeString.substr(begin, end - begin);
        std::size_t first = entry.find(':');
        std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        descriptions.emplace(entry.substr(0, first),
                             second == std::string::npos ? std::string() : entry.substr(second + 1));
        begin = end + 1;
    }
    return descriptions;
}

std::string describeMimeType(const std::string& mimeString, const std::string& mimetype) {
    const std::map<std::string, std::string> descriptions = mimeDescriptions(mimeString);
    auto found = descriptions.find(mimetype);
    return found == descriptions.end() ? std::string() : found->second;
}

// A constructor that throws gets no destructor call, so the catch runs destroy itself. That shuts
// the host down even when no plug-in object was created, and then rethrows.
PluginInstance::PluginInstance(const FactoryBasePtr& factory, const std::string& mimetype,
                               const BrowserHostPtr& host, const std::string& imagePath)
    : m_host(host) {
    try {
        if (!factory) throw std::runtime_error("No plug-in factory");
        m_plugin = factory->createPlugin(mimetype);
        if (!m_plugin) throw std::runtime_error("No plug-in object for " + mimetype);
        m_plugin->SetHost(m_host);
        m_plugin->setFSPath(imagePath);
    } catch (...) {
        destroy();
        throw;
    }
}

PluginInstance::~PluginInstance() {
    destroy();
}

void PluginInstance::destroy() {
    // No page callback is delivered from now on; then the plug-in finishes its queued work.
    // A failing shutdown must not keep the plug-in object from being released.
    if (m_host) m_host->shutdown();
    try {
        if (m_plugin) m_plugin->shutdown();
    } catch (const std::exception& e) {
        // The plug-in's shutdown failure is logged and swallowed, so m_plugin is still reset
        // afterwards.
        Log::debug("PluginInstance::destroy", e.what());
    } catch (...) {
        Log::debug("PluginInstance::destroy", "unknown exception");
    }
    m_plugin.reset();
}

}  // namespace FB
