#pragma once

// The operating system below the host reader: a narrow seam that the platform
// files implement and that tests fake. Not for use outside collect.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collect/host.h"

namespace velmora::collect {

// The registry keys and values the host reader asks for, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
inline constexpr std::string_view kProcessorKey =
    R"(HARDWARE\DESCRIPTION\System\CentralProcessor\0)";
inline constexpr std::string_view kProductName = "ProductName";
inline constexpr std::string_view kBuildNumber = "CurrentBuildNumber";
inline constexpr std::string_view kDisplayVersion = "DisplayVersion";
inline constexpr std::string_view kProcessorName = "ProcessorNameString";

// One sample of GetSystemTimes, in one unit throughout (100 ns on Windows). The
// kernel time includes the idle time.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The two parts of GlobalMemoryStatusEx that the reader uses, in bytes.
struct MemoryStatus {
  std::uint64_t total_phys = 0;
  std::uint64_t avail_phys = 0;
};

// A registry key opened for query only; closed when destroyed.
class HostKey {
 public:
  virtual ~HostKey() = default;
  // A text value (REG_SZ or REG_EXPAND_SZ, not expanded), in UTF-8; nullopt when it
  // is missing, unreadable or of another type.
  virtual std::optional<std::string> Text(std::string_view name) = 0;
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The physical DNS host name, in UTF-8; nullopt when the call fails.
  virtual std::optional<std::string> HostName() = 0;
  // A key under HKEY_LOCAL_MACHINE, opened with the query-value right; nullptr when
  // it cannot be opened.
  virtual std::unique_ptr<HostKey> OpenKey(std::string_view path) = 0;
  // GetSystemTimes; nullopt when it fails.
  virtual std::optional<CpuTimes> SystemTimes() = 0;
  // GlobalMemoryStatusEx; nullopt when it fails.
  virtual std::optional<MemoryStatus> Memory() = 0;
  // GetTickCount64: milliseconds since start, 0 when unknown.
  virtual std::uint64_t TickCount() = 0;
};

// This platform's system (host_windows.cpp, or the stand-in of host_linux.cpp).
std::unique_ptr<HostSystem> NewHostSystem();

// NewHost over the given system.
std::unique_ptr<Host> NewHostOn(std::unique_ptr<HostSystem> system);

}  // namespace velmora::collect
