/*
 * Changes the variable through the C library, replacing a value that is already set.
 */
#include <cstdlib>

#include "main/setenv.h"

namespace velmora::cli::testing {

void SetEnv(const std::string& name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value, 1);
  }
}

}  // namespace velmora::cli::testing
