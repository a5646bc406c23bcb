/*
 * Holds the wording expected of the commands on Windows, for tests to compare with. Fixed texts
 * are constants, while the two that carry a caller's word or path are functions that build a new
 * string.
 */
#include "texts.h"

namespace velmora::cli::testing {

// A const at namespace scope is private to its source file unless declared extern before, so the
// include of texts.h is what lets the tests link to this.
const char kHelp[] =
    "velmora-agent 0.1.0: reports this PC's GPU, Ollama and ComfyUI to the velmora dashboard.\n"
    "\n"
    "On the dashboard, AI machines \xE2\x80\xBA Add a PC gives a pairing code. Then, in\n"
    "PowerShell as administrator:\n"
    "\n"
    "  .\\velmora-agent.exe pair https://velmora.example.com <code>\n"
    "  .\\velmora-agent.exe install\n"
    "\n"
    "Commands:\n"
    "  pair <dashboard> <code>  pair this PC with the dashboard, using a code from it\n"
    "      --ollama <url|off>   where Ollama is (found by itself if not given)\n"
    "      --comfy <url|off>    where ComfyUI is (found by itself if not given)\n"
    "      --allow-http         allow a dashboard address that isn't https\n"
    "  install                  install and start the service (again: updates it)\n"
    "  uninstall                stop and remove the service, the agent and its token\n"
    "  status                   what it's set to, and what it reads right now\n"
    "  config                   change what it watches, like pair's --ollama and --comfy\n"
    "  run                      report in this window (what the service runs); Ctrl+C stops\n"
    "  version                  the agent's version\n";

// The action opens the sentence, as in "install needs PowerShell run as administrator". It has no
// newline at the end, unlike InstalledLine.
std::string NeedsAdmin(std::string_view action) {
  return std::string(action) +
         " needs PowerShell run as administrator (right-click \xE2\x80\xBA Run as administrator)";
}

const char kInstallNext[] = "Now start it as a service: .\\velmora-agent.exe install\n";

// The path is copied into a std::string first so that it can be joined to the literals with +.
std::string InstalledLine(std::string_view path) {
  return "Installed at " + std::string(path) +
         " and running: it reports to the dashboard every 5 seconds, and starts with Windows.\n";
}

// The two literals join into a single line of output.
const char kRemovedLine[] =
    "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
    "token stops working there.\n";

}  // namespace velmora::cli::testing
