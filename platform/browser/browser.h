// The stand-in browser: loads a plug-in image, runs page scripts on one browser thread and
// exposes plug-in elements to them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Browser {

struct Options {
    std::string plugin;              // a plug-in image, or a folder holding one ("np..." file)
    std::vector<std::string> pages;  // scripts run in order in one page
    std::chrono::milliseconds deadline{10000};
    // Run the plug-in from a private copy of its folder (its files, such as a PIN cache
    // beside the image, then belong to this run alone); the copy is removed afterwards.
    bool privateFolder = false;
};

// Exit status of a page run.
enum Outcome { Passed = 0, Failed = 1, TimedOut = 2, LoadFailed = 3 };

// Runs the pages until one calls done() or fail(), throws, or the deadline passes.
Outcome run(const Options& options);

}  // namespace Browser
