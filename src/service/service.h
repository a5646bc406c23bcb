#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::service {

// Where the service's executable is kept: %ProgramFiles% (or C:\Program Files when
// that is unset or empty), then VelmoraAgent, then velmora-agent.exe. Never fails.
std::string InstalledPath();

// What Restart did. `err` is looked at only when `installed` is true: with
// installed false the service counts as not installed, whatever err says.
struct Restarted {
  bool installed = false;
  Error err;
};

// Stops the installed service (waiting up to 20 s) and starts it again (waiting up
// to 15 s for it to run), so that it reads the settings anew. Natively there is no
// service: not installed, no error.
[[nodiscard]] Restarted Restart();

// The service's state as the user reads it: "running", "stopped", "not installed",
// "unknown (run PowerShell as administrator to see)", ... Never fails.
std::string State();

// Whether the process runs elevated: the elevation of its own access token
// (TokenElevation). A failed query counts as not elevated. Natively: effective user
// id 0.
bool IsAdmin();

// Whether the service control manager started this process: its parent is
// services.exe in session 0. When the parent or its session cannot be found, no.
// Natively always no: there is no service mode there.
bool IsService();

// ---- The decision behind IsService, apart from the system calls ----------------

// One entry of the system's process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::string exeName;  // UTF-8, as the process list gives it ("services.exe")
};

// The parent of `self` in a process list: absent when `self` or its parent is not
// in it.
std::optional<ProcessEntry> parentOf(std::span<const ProcessEntry> processes, std::uint32_t self);

// True for the service control manager's process: named services.exe (letter case
// ignored) and running in session 0. An unknown session is no.
bool isServiceManager(std::string_view exeName, std::optional<std::uint32_t> session);

}  // namespace velmora::service
