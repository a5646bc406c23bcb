#pragma once

// The decoders of the Linux stand-in of the host readings, kept apart from the file
// reading so that tests can feed them recorded text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collect/host_system.h"

namespace velmora::collect::linuxhost {

// PRETTY_NAME of an os-release file, unquoted; nullopt when it is not set.
std::optional<std::string> PrettyName(std::string_view os_release);
// The first "model name" of /proc/cpuinfo, as written after the colon.
std::optional<std::string> ModelName(std::string_view cpuinfo);
// The "cpu" line of /proc/stat in clock ticks: idle is idle plus iowait, kernel adds
// system, irq, softirq and steal to it, user is user plus nice. Guest time is already
// inside user and nice, so it is not added again.
std::optional<CpuTimes> Times(std::string_view stat);
// MemTotal and MemAvailable of /proc/meminfo, in bytes.
std::optional<MemoryStatus> Memory(std::string_view meminfo);

}  // namespace velmora::collect::linuxhost
