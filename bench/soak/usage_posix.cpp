#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "usage.h"

namespace velmora::bench {

namespace {

// VmRSS of /proc/self/status, which the kernel gives in kB.
std::uint64_t Resident() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<std::uint64_t>(kb) * 1024;
}

// The entries of /proc/self/fd but the one that lists them.
std::int64_t Descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  std::int64_t n = 0;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = -1;
    if (std::sscanf(e->d_name, "%d", &fd) == 1 && fd != own) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

Usage Measure() { return Usage{Resident(), Descriptors()}; }

std::string_view HandlesName() { return "descriptors"; }

}  // namespace velmora::bench
