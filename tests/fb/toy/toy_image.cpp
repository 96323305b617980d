// The toy plug-in image: the toy plug-in and the framework layer's entry points.
#include "toy_plugin.h"

namespace FB {
std::string getPluginName(const std::string&) {
    return "Toy";
}
std::string getPluginDescription(const std::string& mimetype) {
    return describeMimeType("application/x-toy::Toy plug-in;application/x-toy-extra:toy,tx:Extra toy",
                            mimetype);
}
bool pluginGuiEnabled() {
    return false;
}
}  // namespace FB
