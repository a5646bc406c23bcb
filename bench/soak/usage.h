#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::bench {

// What the process holds right now.
struct Usage {
  std::uint64_t resident_bytes = 0;  // 0 when it can't be read
  std::int64_t handles = -1;         // open descriptors (handles on Windows); -1 when unknown
};

Usage Measure();

// What `handles` counts on this platform, for the table's heading.
std::string_view HandlesName();

}  // namespace velmora::bench
