#pragma once

#include <string_view>

namespace velmora::product {

// The names under which the agent shows itself to Windows, each in one place.
inline constexpr std::string_view kServiceName = "VelmoraAgent";  // also the Event Log source
inline constexpr std::string_view kDisplayName = "Velmora agent";
inline constexpr std::string_view kDescription =
    "Reports this PC's GPU, Ollama and ComfyUI to the velmora dashboard every few seconds. "
    "Read-only.";
// The folder under Program Files (and under ProgramData for the settings).
inline constexpr std::string_view kFolderName = "VelmoraAgent";
inline constexpr std::string_view kExeName = "velmora-agent.exe";

}  // namespace velmora::product
