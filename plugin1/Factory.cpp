/*
 * Connects the framework's entry points to the Tesmond plug-in: one process-wide PluginFactory,
 * made lazily, creates a Tesmond for any MIME type and forwards global initialisation and teardown
 * to Tesmond's static methods. The plug-in's name, MIME string and descriptions are fixed, and the
 * descriptions are parsed from that same MIME string.
 */
#include "Factory.h"

#include <exception>

#include "Tesmond.h"

namespace {
// The plug-in's one MIME type, without file extensions.
const char kMimeDescription[] = "application/x-kalvern-pki::Tesmond;";
}  // namespace

PluginFactory::~PluginFactory() = default;

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
    return boost::make_shared<Tesmond>();
}

void PluginFactory::globalPluginInitialize() {
    Tesmond::StaticInitialize();
}

void PluginFactory::globalPluginDeinitialize() {
    Tesmond::StaticDeinitialize();
}

void PluginFactory::getLoggingMethods(FB::Log::LogMethodList&) {}

FB::Log::LogLevel PluginFactory::getLogLevel() {
    return FB::Log::LogLevel_Info;
}

MimeDescriptions::MimeDescriptions(const std::string& mimeString)
    : m_descriptions(FB::mimeDescriptions(mimeString)) {}

std::string MimeDescriptions::describe(const std::string& mimetype) {
    try {
        // operator[] records an empty description for a type the string does not list, so that
        // case throws nothing and later calls find the entry.
        return m_descriptions[mimetype];
    } catch (const std::exception&) {
        return "Unknown Description";
    }
}

namespace FB {

// Made on the first call, released when the plug-in image is torn down.
FactoryBasePtr getFactoryInstance() {
    static FactoryBasePtr factory = boost::make_shared<PluginFactory>();
    return factory;
}

std::string getPluginName(const std::string&) {
    return "Tesmond";
}

std::string getPluginMimeDescription() {
    return kMimeDescription;
}

std::string getPluginDescription(const std::string& mimetype) {
    // Parsed once, on the first call, from the string getPluginMimeDescription answers.
    static MimeDescriptions descriptions(kMimeDescription);
    return descriptions.describe(mimetype);
}

bool pluginGuiEnabled() {
    return false;
}

}  // namespace FB
