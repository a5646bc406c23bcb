#pragma once

#include <string>

namespace velmora::cli::testing {

// Sets (or, with nullptr, removes) an environment variable the way the product
// reads it on this platform.
void SetEnv(const std::string& name, const char* value);

}  // namespace velmora::cli::testing
