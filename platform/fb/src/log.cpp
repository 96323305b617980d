#include "fb/log.h"

namespace FB {
namespace Log {
// No sink: the plug-in writes no log.
void debug(const std::string&, const std::string&) {}
}  // namespace Log
}  // namespace FB
