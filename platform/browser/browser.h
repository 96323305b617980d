// The stand-in browser: loads a plug-in image, runs page scripts on one browser thread and
// exposes plug-in elements to them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Browser {

struct Options {
    // A bundle (a folder with Contents/Info.plist), a folder holding an "np..." image, or the
    // image itself.
    std::string plugin;
    std::vector<std::string> pages;  // scripts run in order in one page
    // The whole run must end within it: the page, and the destruction of its elements and of
    // the module after it.
    std::chrono::milliseconds deadline{10000};
    // Run the plug-in from a private copy of its folder (its files, such as a PIN cache
    // beside the image, then belong to this run alone); the copy is removed afterwards.
    bool privateFolder = false;
    // Run the plug-in from a copy of its folder in this folder, kept after the run: a later run
    // with the same folder finds the files that this one left beside the image.
    std::string pluginFolder;
    // The software token's state folder (KLSOFT_STATE), made when missing and kept.
    std::string tokenState;
    // A fresh software token state folder for this run alone, removed afterwards.
    bool privateTokenState = false;
    // The one folder whose files the page may read and write (readWorkFile, writeWorkFile),
    // made when missing and kept; without it the page has no such helpers.
    std::string workFolder;
};

// Exit status of a page run.
enum Outcome { Passed = 0, Failed = 1, TimedOut = 2, LoadFailed = 3 };

// Runs the pages until one calls done() or fail(), throws, or the deadline passes.
Outcome run(const Options& options);

}  // namespace Browser
