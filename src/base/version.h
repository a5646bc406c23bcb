#pragma once

#include <string_view>

namespace velmora {

// The agent's version, set once at build time from the project version.
inline constexpr std::string_view kVersion = VELMORA_VERSION;

}  // namespace velmora
