// The process-wide plug-in factory and the plug-in's identity.
#pragma once

#include <map>
#include <string>

#include "fb/FB.h"

class PluginFactory : public FB::FactoryBase {
public:
    ~PluginFactory() override;
    // A new plug-in object, whatever the MIME type.
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;
    // The framework's logging is off: these are never consulted.
    void getLoggingMethods(FB::Log::LogMethodList& methods) override;
    FB::Log::LogLevel getLogLevel() override;
};

// The descriptions of the MIME types of a MIME string. A type the string does not list gets an
// empty description, which is then recorded for it.
class MimeDescriptions {
public:
    explicit MimeDescriptions(const std::string& mimeString);
    // "Unknown Description" only when the lookup itself fails.
    std::string describe(const std::string& mimetype);
    const std::map<std::string, std::string>& recorded() const { return m_descriptions; }

private:
    std::map<std::string, std::string> m_descriptions;
};
