/*
 * Looks a variable up with getenv and returns an owned copy.
 */
#include <cstdlib>

#include "base/env.h"

namespace velmora {

std::string GetenvUtf8(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace velmora
