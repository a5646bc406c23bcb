#pragma once

// What the memory benchmarks share: big answers made of one element repeated,
// and the process's resident memory and its high-water mark.

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::bench {

// count copies of element, separated by commas, between head and tail.
inline std::string Repeat(std::string_view head, std::string_view element, std::size_t count,
                          std::string_view tail) {
  std::string s(head);
  s.reserve(head.size() + count * (element.size() + 1) + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += element;
  }
  s += tail;
  return s;
}

// A resident-memory line of /proc/self/status ("VmHWM:" or "VmRSS:") in KiB.
inline long StatusKiB(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// Lets the high-water mark start again from what is resident now (Linux 4.0 on).
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace velmora::bench
