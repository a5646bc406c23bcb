#include <string>

#include "base/text.h"
#include "main/commands.h"

namespace velmora::cli {

namespace {

std::string OrOff(const std::string& address) { return address.empty() ? "off" : address; }

// A text of the file shown on a line of its own.
std::string Shown(std::string_view s) { return text::EscapeUnprintable(s); }

}  // namespace

void PrintConfig(const config::Config& c, const Sink& out) {
  // The name is the dashboard's and the file may be hand-edited: neither may drive the
  // terminal, reorder the line (U+202E and its kin) or fill the screen.
  out("Dashboard: " + Shown(c.Dashboard) +
      "\nName there: " + Shown(text::Cut(c.Name, config::kShownName)) +
      "\nOllama: " + Shown(OrOff(c.Ollama)) + "\nComfyUI: " + Shown(OrOff(c.Comfy)) + "\n");
}

Error Configure(std::span<const std::string> words, const Output& io) {
  return Configure(words, io, System{});
}

Error Configure(std::span<const std::string> words, const Output& io, const System& sys) {
  AppFlags flags;
  FlagSet set = ConfigFlagSet(&flags, io.err);
  // Positional words mean nothing here.
  if (Result<std::vector<std::string>> positional = Parse(set, words); !positional) {
    return positional.error();
  }
  const std::string path = sys.settings_path();
  Result<config::Config> settings = config::Load(path);
  if (!settings) return settings.error();
  if (!flags.ollama && !flags.comfy) {
    PrintConfig(*settings, io.out);
    return {};
  }
  if (Error err = NeedAdmin("Changing the settings", sys.elevated())) return err;

  // Both go through the flag step, so each gets its line and nothing is probed; a
  // stored address that no longer passes fails under its flag's name.
  AppFlags both;
  both.ollama = flags.ollama.value_or(OrOff(settings->Ollama));
  both.comfy = flags.comfy.value_or(OrOff(settings->Comfy));
  Result<Apps> apps = ChooseApps(both, Apps{}, io.out, sys.choose);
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
