#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "main/cli.h"

namespace velmora::cli {

// The "install" command: only an administrator, only on a paired PC; installs or
// updates the service and says where it runs from.
[[nodiscard]] Error Install(std::span<const std::string> words, const Output& io);
// The "uninstall" command: removes the service, the installed agent and the
// settings file with its token.
[[nodiscard]] Error Uninstall(std::span<const std::string> words, const Output& io);

// What the two commands call, given, so tests can see the order of the steps.
struct ServiceSteps {
  std::function<Error(std::string_view action)> need_admin;
  std::string settings;  // the settings file's path
  std::function<Result<std::string>()> install;
  std::function<Error()> uninstall;
};
[[nodiscard]] Error Install(const Output& io, const ServiceSteps& steps);
[[nodiscard]] Error Uninstall(const Output& io, const ServiceSteps& steps);

// The service mode, when the service control manager started this process: the
// reporting loop with the Event Log as its logger, stopped, put to sleep and woken
// by the SCM. Gives an error when the Event Log, the settings or the dispatcher
// fail; what the service mode logs goes to the Event Log only.
[[nodiscard]] Error RunService();

}  // namespace velmora::cli
