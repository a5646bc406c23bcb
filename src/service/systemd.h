#pragma once

// The service on Linux: a systemd unit run by a system user of its own. What
// installing and controlling it asks of the system is one narrow interface,
// `Linux`: running a program (systemctl, useradd, userdel), the accounts, and a
// few files. os_linux.cpp holds the real one; tests/service has a recording fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/group_posix.h"
#include "service/service.h"

namespace velmora::service::systemd {

inline constexpr std::string_view kUnit = "velmora-agent.service";
// The service's user, and its group (useradd --user-group), which the settings
// are shared with.
inline constexpr std::string_view kUser = config::kServiceGroup;
inline constexpr std::string_view kInstalledPath = "/usr/local/bin/velmora-agent";
inline constexpr std::string_view kPackagePath = "/usr/bin/velmora-agent";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/velmora-agent.service";
inline constexpr std::string_view kPackageUnitPath = "/lib/systemd/system/velmora-agent.service";
// The programs asked, by absolute path: no shell and no search of PATH.
inline constexpr std::string_view kSystemctl = "/bin/systemctl";
inline constexpr std::string_view kUseradd = "/usr/sbin/useradd";
inline constexpr std::string_view kUserdel = "/usr/sbin/userdel";
inline constexpr std::string_view kGroupdel = "/usr/sbin/groupdel";

// How a program ended and what it wrote.
struct Ran {
  int status = 0;  // its exit status; 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
};

// An account of the system's user database.
struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string shell;
};

class Linux {
 public:
  virtual ~Linux() = default;

  // Runs argv[0], an absolute path, with the other words as its arguments, no
  // shell, standard input from /dev/null, under the C locale; waits for it for at
  // most `limit` (then it is killed). Fails only when it could not be run or
  // waited for; a program that fails gives its status.
  [[nodiscard]] virtual Result<Ran> Run(std::span<const std::string> argv,
                                        std::chrono::seconds limit) = 0;
  // Whether systemd runs this system (it has /run/systemd/system, as sd_booted asks).
  virtual bool Booted() = 0;
  // The user or group of that name; absent when there is none.
  virtual std::optional<Account> User(std::string_view name) = 0;
  virtual bool HasGroup(std::string_view name) = 0;

  // The path of this process's executable.
  [[nodiscard]] virtual Result<std::string> SelfPath() = 0;
  // The text of a file, or absent when there is none. A symbolic link (a masked
  // unit is one to /dev/null) gives the text "->" and its target.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadFile(const std::string& path) = 0;
  // Writes the file whole through path + ".new", mode 0644, owned by root.
  [[nodiscard]] virtual Error WriteFile(const std::string& path, std::string_view text) = 0;
  // Copies the executable through to + ".new" onto to, mode 0755.
  [[nodiscard]] virtual Error CopyExecutable(const std::string& from, const std::string& to) = 0;
  // Deletes a file; one that isn't there is no error.
  [[nodiscard]] virtual Error Remove(const std::string& path) = 0;
};

// The real system.
Linux& SystemLinux();

// What install and uninstall work on: the system, and the step that gives the
// settings folder and file to the service's group once that exists.
struct Machine {
  Linux& os;
  std::function<Error()> protect_settings;
};

// The unit's state as systemctl show tells it.
struct UnitState {
  std::string load;       // LoadState: "loaded", "not-found", "masked", ...
  std::string active;     // ActiveState: "active", "inactive", "failed", ...
  std::string sub;        // SubState: "running", "dead", "auto-restart", ...
  std::string unit_file;  // UnitFileState: "enabled", "disabled", "" when not found
};

// Reads "Key=value" lines of systemctl show; unknown keys are ignored.
UnitState ParseShow(std::string_view text);
// Whether the unit counts as installed: loaded and enabled, or running anyway.
bool Installed(const UnitState& s);
// The state as status writes it: "running", "stopped", "not installed", or
// systemd's words ("failed", "activating (auto-restart)").
std::string StateText(const UnitState& s);

// The unit file's text with ExecStart running `exe`.
std::string UnitText(std::string_view exe);
// Whether a unit file's text is one that install wrote.
bool IsOurUnit(std::string_view text);

// ---- Installing and controlling the service, on a Machine ---------------------

[[nodiscard]] Result<std::string> Install(const Machine& m);
[[nodiscard]] Error Uninstall(const Machine& m);
[[nodiscard]] Restarted Restart(Linux& os);
std::string State(Linux& os);
// Whether the Debian package's unit is in place.
bool Packaged(Linux& os);

}  // namespace velmora::service::systemd
