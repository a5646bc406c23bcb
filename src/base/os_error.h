#pragma once

#include <string>

namespace velmora {

// The system's own words for an error code (a Win32 or Winsock code on Windows, an
// errno value elsewhere), without the line break and full stop that Windows ends
// them with; "" when the system has none. Callers put their context around it.
std::string SystemMessage(unsigned long code);

}  // namespace velmora
