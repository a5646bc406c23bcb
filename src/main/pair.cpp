#include <cctype>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "base/version.h"
#include "collect/host.h"
#include "dashboard/client.h"
#include "main/commands.h"
#include "main/words.h"

namespace velmora::cli {

namespace {

const char kUsage[] = "give the dashboard's address and the pairing code: velmora-agent pair ";

std::string HostName(const System& sys) {
  if (sys.hostname) return sys.hostname();
  return collect::NewHost()->Read().Hostname;
}

}  // namespace

std::string PairingCode(std::string_view typed) {
  std::string code;
  code.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size();) {
    const text::Rune r = text::DecodeRune(typed, i);
    const std::string_view one = typed.substr(i, r.len);
    i += r.len;
    // TrimSpace knows every white-space character; one that is nothing else trims away.
    if (r.valid && text::TrimSpace(one).empty()) continue;
    if (one.size() == 1) {
      code += static_cast<char>(std::toupper(static_cast<unsigned char>(one[0])));
    } else {
      code += one;
    }
  }
  return code;
}

Error Pair(std::span<const std::string> words, const Output& io) {
  return Pair(words, io, System{});
}

Error Pair(std::span<const std::string> words, const Output& io, const System& sys) {
  PairFlags flags;
  FlagSet set = PairFlagSet(&flags, io.err);
  Result<std::vector<std::string>> positional = Parse(set, words);
  if (!positional) return positional.error();
  if (positional->size() != 2) {
    return Error(kUsage + std::string(config::kExampleDashboard) + " J4WN-8TQC");
  }
  if (Error err = NeedAdmin("Pairing", sys.elevated())) return err;

  Result<std::string> dashboard = config::Dashboard((*positional)[0], flags.allow_http);
  if (!dashboard) return dashboard.error();
  const std::string code = PairingCode((*positional)[1]);

  // Only the earlier choice of applications is kept; a file that can't be read
  // counts as none.
  const std::string path = sys.settings_path();
  Apps stored;
  if (Result<config::Config> old = config::Load(path)) stored = {old->Ollama, old->Comfy};

  // A code is good for one pairing: what would keep the settings from being saved
  // is found out before it is spent.
  if (Error err = config::PrepareSave(path)) return err;

  Result<Apps> apps = ChooseApps(flags.apps, stored, io.out, sys.choose);
  if (!apps) return apps.error();

  const std::string host = HostName(sys);
  const Context ctx = Context().WithTimeout(sys.pair_limit);
  auto client = dashboard::Client::New(*dashboard, kVersion);
  Result<dashboard::PairResponse> paired = client->Pair(ctx, code, host, kVersion);
  if (!paired) {
    // The dashboard's own refusal reads as it is; anything else says where we tried.
    if (dashboard::Status(paired.error()) != 0) return paired.error();
    return Error::Wrap("couldn't reach the dashboard at " + *dashboard, paired.error());
  }

  // It would break the settings file or every report's request, or change on its
  // way through the file.
  if (!config::UsableToken(paired->Token)) {
    return Error("the dashboard sent a token this agent can't use");
  }

  config::Config settings;
  settings.Dashboard = *dashboard;
  settings.Token = paired->Token;
  settings.Name = paired->Name;
  settings.Ollama = apps->ollama;
  settings.Comfy = apps->comfy;
  if (Error err = config::Save(path, settings)) {
    return Error::Wrap(
        "the pairing code is used up, but the settings couldn't be saved (get a new code on the "
        "dashboard and pair again)",
        err);
  }
  io.out("Paired: this PC is " + text::Quote(text::Cut(paired->Name, config::kShownName)) +
         " on the dashboard.\n");

  service::Restarted restarted = sys.restart();
  if (!restarted.installed) {
    io.out(wording::InstallNext());
    return {};
  }
  if (restarted.err) {
    return Error::Wrap("couldn't restart the service with the new token", restarted.err);
  }
  io.out("The service restarted with the new token.\n");
  return {};
}

}  // namespace velmora::cli
