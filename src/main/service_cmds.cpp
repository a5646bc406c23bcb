#include "main/service_cmds.h"

#include "config/config.h"
#include "main/run.h"
#include "main/words.h"
#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"

namespace velmora::cli {

namespace {

// The loop's first interval, which the dashboard may change later.
constexpr int kFirstIntervalSeconds = 5;

ServiceSteps SystemSteps() {
  return ServiceSteps{
      [](std::string_view action) { return NeedAdmin(action); },
      ConfigPath(),
      [] { return service::Install(); },
      [] { return service::Uninstall(); },
  };
}

}  // namespace

Error Install(std::span<const std::string>, const Output& io) { return Install(io, SystemSteps()); }

Error Uninstall(std::span<const std::string>, const Output& io) {
  return Uninstall(io, SystemSteps());
}

Error Install(const Output& io, const ServiceSteps& steps) {
  if (Error err = steps.need_admin("Installing the service")) return err;
  // Only a paired PC is installed: the service would only fail to start.
  if (auto settings = config::Load(steps.settings); !settings) return settings.error();
  auto installed = steps.install();
  if (!installed) return installed.error();
  io.out(wording::Installed(*installed, kFirstIntervalSeconds));
  return {};
}

Error Uninstall(const Output& io, const ServiceSteps& steps) {
  if (Error err = steps.need_admin("Removing the service")) return err;
  if (Error err = steps.uninstall()) return err;
  if (Error err = config::Remove(steps.settings)) return err;
  io.out(wording::Removed());
  return {};
}

Error RunService() {
  auto log = service::OpenEventLog();
  if (!log) return log.error();
  auto assembly = NewAgent(*log);
  if (!assembly) {
    (*log)->Error("Can't start: " + assembly.error().Text());
    return assembly.error();
  }
  agent::Agent& a = *assembly->agent;
  Error err =
      service::Run([&a](const Context& stop, agent::EventQueue& events) { a.Run(stop, events); });
  // Run has waited for the loop's end, so no reading is under way any more.
  assembly->close_gpus();
  return err;
}

}  // namespace velmora::cli
