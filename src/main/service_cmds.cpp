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

ServiceSteps systemSteps() {
  return ServiceSteps{
      [](std::string_view action) { return needAdmin(action); },
      configPath(),
      [] { return service::Install(); },
      [] { return service::Uninstall(); },
  };
}

}  // namespace

Error install(std::span<const std::string>, const Output& io) { return install(io, systemSteps()); }

Error uninstall(std::span<const std::string>, const Output& io) {
  return uninstall(io, systemSteps());
}

Error install(const Output& io, const ServiceSteps& steps) {
  if (Error err = steps.needAdmin("Installing the service")) return err;
  // Only a paired PC is installed: the service would only fail to start.
  if (auto settings = config::Load(steps.settings); !settings) return settings.error();
  auto installed = steps.install();
  if (!installed) return installed.error();
  io.out(wording::Installed(*installed, kFirstIntervalSeconds));
  return {};
}

Error uninstall(const Output& io, const ServiceSteps& steps) {
  if (Error err = steps.needAdmin("Removing the service")) return err;
  if (Error err = steps.uninstall()) return err;
  if (Error err = config::Remove(steps.settings)) return err;
  io.out(wording::Removed());
  return {};
}

Error runService() {
  auto log = service::OpenEventLog();
  if (!log) return log.error();
  auto assembly = newAgent(*log);
  if (!assembly) {
    (*log)->Error("Can't start: " + assembly.error().text());
    return assembly.error();
  }
  agent::Agent& a = *assembly->agent;
  Error err =
      service::Run([&a](const Context& stop, agent::EventQueue& events) { a.Run(stop, events); });
  // Run has waited for the loop's end, so no reading is under way any more.
  assembly->closeGPUs();
  return err;
}

}  // namespace velmora::cli
