#include "main/cli.h"

#include <cstdio>

#include "base/console_output.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "logx/console_logger.h"
#include "main/commands.h"
#include "main/run.h"
#include "main/service_cmds.h"
#include "main/words.h"
#include "service/service.h"

namespace velmora::cli {

namespace {

Error help(std::span<const std::string>, const Output& io) {
  io.out(helpText());
  return {};
}

Error version(std::span<const std::string>, const Output& io) {
  io.out(std::string(kVersion) + "\n");
  return {};
}

Error run(std::span<const std::string>, const Output&) { return runConsole(); }

constexpr CommandEntry kCommands[] = {
    {"help", help, false},
    {"-h", help, false},
    {"--help", help, false},
    {"version", version, false},
    {"pair", pair, true},
    {"install", install, false},
    {"uninstall", uninstall, false},
    {"status", status, false},
    {"config", configure, true},
    {"run", run, false},
};

const CommandEntry* find(std::string_view word) {
  for (const CommandEntry& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

Output consoleOutput() {
  // Into the journal every line of standard error is an error's (priority 3).
  if (logx::StderrIsJournal()) {
    return Output{
        [](std::string_view s) { console::Write(stdout, s); },
        [](std::string_view s) { console::Write(stderr, logx::JournalLines("<3>", s)); },
    };
  }
  return Output{
      [](std::string_view s) { console::Write(stdout, s); },
      [](std::string_view s) { console::Write(stderr, s); },
  };
}

std::string helpText() {
  std::string s = "velmora-agent ";
  s += kVersion;
  s += ": reports this PC's GPU, Ollama and ComfyUI to the velmora dashboard.\n\n";
  s += wording::HelpHowTo();
  s += R"(
Commands:
  pair <dashboard> <code>  pair this PC with the dashboard, using a code from it
      --ollama <url|off>   where Ollama is (found by itself if not given)
      --comfy <url|off>    where ComfyUI is (found by itself if not given)
      --allow-http         allow a dashboard address that isn't https
  install                  install and start the service (again: updates it)
  uninstall                stop and remove the service, the agent and its token
  status                   what it's set to, and what it reads right now
  config                   change what it watches, like pair's --ollama and --comfy
)";
  s += wording::HelpRun();
  s += "  version                  the agent's version\n";
  return s;
}

int dispatch(std::span<const std::string> words, const Output& io) {
  Error err;
  if (words.empty()) {
    err = help(words, io);
  } else if (const CommandEntry* c = find(words.front())) {
    err = c->run(c->getsWords ? words.subspan(1) : std::span<const std::string>(), io);
  } else {
    err = Error("there's no " + text::Quote(words.front()) + " command: see velmora-agent help");
  }
  if (err) {
    io.err("error: " + err.text() + "\n");
    return 1;
  }
  return 0;
}

int Main(std::span<const std::string> args) {
  console::Init();
  if (service::IsService()) {
    // Started by the service control manager, the command line does not count,
    // and nothing is printed: the service mode logs to the Event Log.
    return runService() ? 1 : 0;
  }
  return dispatch(args.empty() ? args : args.subspan(1), consoleOutput());
}

std::string configPath() { return configPath(getenvUtf8); }

std::string configPath(const Getenv& getenv) {
  std::string path = getenv("VELMORA_AGENT_CONFIG");
  if (!path.empty()) return path;
  return config::DefaultPath();
}

Error needAdmin(std::string_view action) { return needAdmin(action, service::IsAdmin()); }

Error needAdmin(std::string_view action, bool elevated) {
  if (elevated) return {};
  return Error(wording::NeedsAdmin(action));
}

}  // namespace velmora::cli
