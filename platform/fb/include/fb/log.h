// Debug log of the framework layer. It has no sink: nothing is written.
#pragma once

#include <sstream>
#include <string>

namespace FB {
namespace Log {
void debug(const std::string& source, const std::string& message);
}  // namespace Log
}  // namespace FB

#define FBLOG_DEBUG(source, message)                                                                         \
    do {                                                                                                     \
        std::ostringstream fblog_text_;                                                                      \
        fblog_text_ << message;                                                                              \
        ::FB::Log::debug((source), fblog_text_.str());                                                       \
    } while (0)
