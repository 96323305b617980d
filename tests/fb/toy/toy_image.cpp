// The toy plug-in image: the toy plug-in and the framework layer's entry points.
#include "toy_plugin.h"

namespace FB {
std::string getPluginName(const std::string&) {
    return "Toy";
}
std::string getPluginMimeDescription() {
    return "application/x-toy::Toy plug-in;application/x-toy-extra:toy,tx:Extra toy";
}
std::string getPluginDescription(const std::string& mimetype) {
    return describeMimeType(getPluginMimeDescription(), mimetype);
}
bool pluginGuiEnabled() {
    return false;
}
}  // namespace FB
