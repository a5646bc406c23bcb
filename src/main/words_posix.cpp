/*
 * The Linux wording of the help, error and closing lines, with commands run through sudo. Each
 * function only builds or returns text; Removed also asks the system whether the agent came from a
 * package.
 */
#include "config/config.h"
#include "main/words.h"
#include "service/systemd.h"

namespace velmora::cli::wording {

std::string HelpHowTo() {
  return "On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in a\n"
         "terminal:\n"
         "\n"
         "  sudo velmora-agent pair " +
         std::string(config::kExampleDashboard) +
         " <code>\n"
         "  sudo velmora-agent install\n";
}

std::string_view HelpRun() {
  return "  run                      report in this terminal (what the service runs); Ctrl+C "
         "stops\n";
}

// The action starts the sentence, so callers pass it capitalised: "Pairing" gives "Pairing needs
// root: run it with sudo".
std::string NeedsAdmin(std::string_view action) {
  return std::string(action) + " needs root: run it with sudo";
}

std::string_view InstallNext() { return "Now start it as a service: sudo velmora-agent install\n"; }

std::string Installed(std::string_view path, int seconds) {
  return "Installed at " + std::string(path) + " and running as " +
         std::string(service::systemd::kUnit) + ": it reports to the dashboard every " +
         std::to_string(seconds) + " seconds, and starts at boot.\n";
}

// Uninstall calls this after its removal steps, so the package check sees the system as they left
// it.
std::string Removed() {
  // The package's files go with the package.
  if (service::systemd::Packaged(service::systemd::SystemLinux())) {
    return "Removed the token and stopped the service; apt remove velmora-agent removes the "
           "rest. Remove the PC on the dashboard too, so its token stops working there.\n";
  }
  return "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
         "token stops working there.\n";
}

}  // namespace velmora::cli::wording
