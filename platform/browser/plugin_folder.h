// Where the browser finds a plug-in and the folders a run works in: a bundle
// (Contents/Info.plist naming the executable in Contents/MacOS and the MIME types), a plain
// folder holding an "np..." image, or the image itself.
#pragma once

#include <string>
#include <vector>

namespace Browser {

struct PluginLocation {
    std::string image;  // the plug-in image, canonical path
    // The MIME types a bundle registers; empty for an image found without a bundle, whose
    // elements may be of any type.
    std::vector<std::string> mimeTypes;
};

// What a bundle's Info.plist says: the executable's file name and the MIME types.
struct BundleInfo {
    std::string executable;
    std::vector<std::string> mimeTypes;
};

// Reads an Info.plist (an XML property list); std::runtime_error when it is malformed or lacks
// the executable or the MIME types.
BundleInfo parseInfoPlist(const std::string& text);

// Finds the plug-in at the path; std::runtime_error when there is none.
PluginLocation findPlugin(const std::string& path);

// A new private folder (mode 0700) under the temporary folder.
std::string makeTemporaryFolder(const std::string& prefix);
// Makes the folder (and its parents) when missing, mode 0700.
void makeFolder(const std::string& folder);
// Copies the regular files beside the image into the folder, replacing files of the same
// names and leaving others there; the path of the copied image. Processes may copy into one
// folder at the same time.
std::string copyPluginFolder(const std::string& image, const std::string& folder);
// Removes the folder with everything in it; errors are ignored.
void removeFolder(const std::string& folder) noexcept;

}  // namespace Browser
