#include <string>

#include "base/text.h"
#include "main/commands.h"

namespace velmora::cli {

namespace {

std::string orOff(const std::string& address) { return address.empty() ? "off" : address; }

// A text of the file shown on a line of its own.
std::string Shown(std::string_view s) { return text::EscapeUnprintable(s); }

}  // namespace

void printConfig(const config::Config& c, const Sink& out) {
  // The name is the dashboard's and the file may be hand-edited: neither may drive the
  // terminal, reorder the line (U+202E and its kin) or fill the screen.
  out("Dashboard: " + Shown(c.Dashboard) +
      "\nName there: " + Shown(text::Cut(c.Name, config::kShownName)) +
      "\nOllama: " + Shown(orOff(c.Ollama)) + "\nComfyUI: " + Shown(orOff(c.Comfy)) + "\n");
}

Error configure(std::span<const std::string> words, const Output& io) {
  return configure(words, io, System{});
}

Error configure(std::span<const std::string> words, const Output& io, const System& sys) {
  AppFlags flags;
  FlagSet set = configFlagSet(&flags, io.err);
  // Positional words mean nothing here.
  if (Result<std::vector<std::string>> positional = parse(set, words); !positional) {
    return positional.error();
  }
  const std::string path = sys.settingsPath();
  Result<config::Config> settings = config::Load(path);
  if (!settings) return settings.error();
  if (!flags.ollama && !flags.comfy) {
    printConfig(*settings, io.out);
    return {};
  }
  if (Error err = needAdmin("Changing the settings", sys.elevated())) return err;

  // Both go through the flag step, so each gets its line and nothing is probed; a
  // stored address that no longer passes fails under its flag's name.
  AppFlags both;
  both.ollama = flags.ollama.value_or(orOff(settings->Ollama));
  both.comfy = flags.comfy.value_or(orOff(settings->Comfy));
  Result<Apps> apps = chooseApps(both, Apps{}, io.out, sys.choose);
  if (!apps) return apps.error();

  settings->Ollama = apps->ollama;
  settings->Comfy = apps->comfy;
  if (Error err = config::Save(path, *settings)) return err;
  service::Restarted restarted = sys.restart();
  if (restarted.installed && restarted.err) {
    return Error::Wrap("saved, but the service didn't restart", restarted.err);
  }
  return {};
}

}  // namespace velmora::cli
