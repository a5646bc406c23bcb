/*
 * Builds the Windows wording of the command line's help, error and result messages, as text only.
 * Some fixed texts come back as views of string literals, valid for the whole run; the others are
 * new strings.
 */
#include "config/config.h"
#include "main/words.h"

namespace velmora::cli::wording {

std::string HelpHowTo() {
  return "On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in\n"
         "PowerShell as administrator:\n"
         "\n"
         "  .\\velmora-agent.exe pair " +
         std::string(config::kExampleDashboard) +
         " <code>\n"
         "  .\\velmora-agent.exe install\n";
}

std::string_view HelpRun() {
  return "  run                      report in this window (what the service runs); Ctrl+C stops\n";
}

std::string NeedsAdmin(std::string_view action) {
  // action opens the sentence: "install" gives "install needs PowerShell run as administrator".
  // Unlike the other texts here, this one ends without a newline.
  return std::string(action) +
         " needs PowerShell run as administrator (right-click \u203a Run as administrator)";
}

std::string_view InstallNext() {
  return "Now start it as a service: .\\velmora-agent.exe install\n";
}

std::string Installed(std::string_view path, int seconds) {
  return "Installed at " + std::string(path) + " and running: it reports to the dashboard every " +
         std::to_string(seconds) + " seconds, and starts with Windows.\n";
}

std::string Removed() {
  return "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
         "token stops working there.\n";
}

}  // namespace velmora::cli::wording
