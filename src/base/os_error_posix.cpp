#include <string.h>

#include "base/os_error.h"

namespace velmora {

std::string SystemMessage(unsigned long code) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, and it may give a static text instead of buffer.
  const char* words = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return words != nullptr ? std::string(words) : std::string();
}

}  // namespace velmora
