#include <unistd.h>

#include "base/fs.h"
#include "config/config.h"
#include "config/protect.h"
#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"
#include "service/systemd.h"

namespace velmora::service {

namespace {

// Once the service's group exists, the settings the service reads (the default
// path: the unit sets no other) become readable by it.
Error ProtectSettings() {
  const std::string file = config::DefaultPath();
  const std::string dir = fs::DirOf(file);
  if (fs::IsDir(dir).value_or(false)) {
    if (Error err = config::ProtectDir(dir)) return err;
  }
  if (fs::IsDir(file) == false) return config::ProtectFile(file);
  return {};
}

}  // namespace

bool IsAdmin() { return geteuid() == 0; }

// Under systemd the service runs the run command itself: no mode of its own.
bool IsService() { return false; }

std::string InstalledPath() {
  return std::string(systemd::Packaged(systemd::SystemLinux()) ? systemd::kPackagePath
                                                               : systemd::kInstalledPath);
}

Result<std::string> Install() {
  return systemd::Install(systemd::Machine{systemd::SystemLinux(), ProtectSettings});
}

Error Uninstall() { return systemd::Uninstall(systemd::Machine{systemd::SystemLinux(), {}}); }

Restarted Restart() { return systemd::Restart(systemd::SystemLinux()); }

std::string State() { return systemd::State(systemd::SystemLinux()); }

Result<std::shared_ptr<EventLog>> OpenEventLog() { return Fail("the Event Log needs Windows"); }

Error Run(Loop) { return Error("the service mode needs Windows"); }

}  // namespace velmora::service
