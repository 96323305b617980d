// The software token's control commands for pages: the module beside the plug-in image, the
// same one the plug-in loads, so that per-process controls see the plug-in's own sessions.
#pragma once

#include <string>

namespace Browser {

// The vendor module's file name, found beside the plug-in image.
extern const char* const tokenModuleName;

// Where the module is; loaded on the first command.
void setTokenModuleFolder(const std::string& folder);

// Runs one command (see klsoft_control.h). Returns its status (0 success) and sets *output to
// its text, to be freed with std::free; -1 with a message when the module cannot be used.
int runTokenControl(int argc, const char* const* argv, char** output) noexcept;

// Unloads the module; for the end of a run, once the plug-in is unloaded.
void unloadTokenModule() noexcept;

}  // namespace Browser
