// FB::PluginCore and FB::FactoryBase: the plug-in object of one instance and the process-wide factory.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fb/BrowserHost.h"
#include "fb/JSAPI.h"

namespace FB {

class PluginEvent;
class PluginEventSource;

class PluginCore : public boost::enable_shared_from_this<PluginCore>, boost::noncopyable {
public:
    PluginCore() = default;
    virtual ~PluginCore() = default;

    virtual bool HandleEvent(PluginEvent* /*event*/, PluginEventSource* /*source*/) { return false; }
    // Called after the host was shut down, before the plug-in object is released.
    virtual void shutdown() {}
    virtual JSAPIPtr createJSAPI() = 0;
    virtual bool isWindowless() { return true; }
    // The path of the plug-in image; the base stores it.
    virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }

    virtual void SetHost(const BrowserHostPtr& host) { m_host = host; }
    BrowserHostPtr getHost() const { return m_host; }
    const std::string& getFSPath() const { return m_filesystemPath; }
    // The root scripting object, made by createJSAPI on the first request and kept.
    JSAPIPtr getRootJSAPI();

protected:
    BrowserHostPtr m_host;
    JSAPIPtr m_api;
    std::string m_filesystemPath;
};
typedef boost::shared_ptr<PluginCore> PluginCorePtr;

namespace Log {
enum LogLevel { LogLevel_Trace, LogLevel_Debug, LogLevel_Info, LogLevel_Warn, LogLevel_Error };
enum LogMethod { LogMethod_None, LogMethod_Console, LogMethod_File };
typedef std::vector<std::pair<LogMethod, std::string>> LogMethodList;
}  // namespace Log

class FactoryBase : boost::noncopyable {
public:
    virtual ~FactoryBase() = default;
    virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
    // When the first module of the process is created / the last one is released.
    virtual void globalPluginInitialize() {}
    virtual void globalPluginDeinitialize() {}
    // Logging hooks; the layer writes no log, so they are never consulted.
    virtual void getLoggingMethods(Log::LogMethodList& /*methods*/) {}
    virtual Log::LogLevel getLogLevel() { return Log::LogLevel_Info; }
};
typedef boost::shared_ptr<FactoryBase> FactoryBasePtr;

// Defined by the plug-in.
FactoryBasePtr getFactoryInstance();
std::string getPluginName(const std::string& mimetype);
std::string getPluginDescription(const std::string& mimetype);
// The plug-in's MIME string: entries "type:extensions:description" separated by ";".
std::string getPluginMimeDescription();
bool pluginGuiEnabled();

// The descriptions of the types of a MIME string, by type (the first entry of a type counts).
std::map<std::string, std::string> mimeDescriptions(const std::string& mimeString);
// Description of a MIME type in a MIME string; an empty text for a type that the string does not list.
std::string describeMimeType(const std::string& mimeString, const std::string& mimetype);

// One plug-in instance driven through its life cycle: created by the factory, given its host and
// the image path; destroyed by shutting the host down, then the plug-in, then releasing it.
class PluginInstance : boost::noncopyable {
public:
    PluginInstance(const FactoryBasePtr& factory, const std::string& mimetype, const BrowserHostPtr& host,
                   const std::string& imagePath);
    ~PluginInstance();
    const PluginCorePtr& plugin() const { return m_plugin; }
    const BrowserHostPtr& host() const { return m_host; }

private:
    void destroy();

    BrowserHostPtr m_host;
    PluginCorePtr m_plugin;
};

}  // namespace FB
