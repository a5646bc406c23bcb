#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Reads one environment variable as UTF-8; "" when it is not set.
std::string GetenvUtf8(std::string_view name);

// The same as a value, so a caller's tests can give their own environment.
using Getenv = std::function<std::string(std::string_view name)>;

}  // namespace velmora
