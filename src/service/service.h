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
// Natively /usr/local/bin/velmora-agent, or the Debian package's /usr/bin one.
std::string InstalledPath();

// Copies this executable to InstalledPath (unless it runs from there) once the
// process of a service it stopped has ended, creates or updates the service
// VelmoraAgent with its fixed configuration, failure actions and Event Log
// source, starts it and waits (up to 15 s) until it runs. Gives the installed
// path. A failure leaves what was done so far (installing again completes it),
// but a running service that it stopped is started again. Natively the systemd
// unit velmora-agent.service (service/systemd.h).
[[nodiscard]] Result<std::string> Install();

// Stops the service, waits for its process to end and deletes the service,
// removes its Event Log source, and deletes the installed executable and its
// folder unless this process runs from there. An absent service is no error.
// Natively the unit, the copied binary and the user.
[[nodiscard]] Error Uninstall();

// What Restart did. `err` is looked at only when `installed` is true: with
// installed false the service counts as not installed, whatever err says.
struct Restarted {
  bool installed = false;
  Error err;
};

// Stops the installed service (waiting up to 20 s) and starts it again (waiting up
// to 15 s for it to run), so that it reads the settings anew. Natively systemctl
// restart, when the unit is enabled or running.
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
// Under Wine, where every process runs in session 1, the parent's name alone
// decides. Natively always no: under systemd the service is the run command.
bool IsService();

// ---- The decision behind IsService, apart from the system calls ----------------

// One entry of the system's process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // UTF-8, as the process list gives it ("services.exe")
};

// The parent of `self` in a process list: absent when `self` or its parent is not
// in it.
std::optional<ProcessEntry> ParentOf(std::span<const ProcessEntry> processes, std::uint32_t self);

// True for the service control manager's process: named services.exe (letter case
// ignored) and running in session 0. An unknown session is no. Under Wine
// (`wine`) the session does not count.
bool IsServiceManager(std::string_view exe_name, std::optional<std::uint32_t> session,
                      bool wine = false);

}  // namespace velmora::service
