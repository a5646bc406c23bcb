/*
 * Turns a command line into one command's run and an exit status. Main prepares the console, then
 * either enters the service mode or passes the words after the program name to Dispatch. Dispatch
 * looks up the first word in a table, runs that entry's function with the output sinks and prints
 * the error that comes back. The settings path and the administrator check each come in two forms,
 * one of them taking the system's answer from its caller.
 */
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

Error Help(std::span<const std::string>, const Output& io) {
  io.out(HelpText());
  return {};
}

Error Version(std::span<const std::string>, const Output& io) {
  io.out(std::string(kVersion) + "\n");
  return {};
}

// RunConsole is given neither the words nor the sinks, so its output does not go through the
// Output that Dispatch holds.
Error Run(std::span<const std::string>, const Output&) { return RunConsole(); }

// An entry marked false runs with an empty span, so "status now" acts as plain "status". Pair,
// Configure and Status are overloaded; the Command pointer type picks their two-argument forms.
constexpr CommandEntry kCommands[] = {
    {"help", Help, false},
    {"-h", Help, false},
    {"--help", Help, false},
    {"version", Version, false},
    {"pair", Pair, true},
    {"install", Install, false},
    {"uninstall", Uninstall, false},
    {"status", Status, false},
    {"config", Configure, true},
    {"run", Run, false},
};

// The result points into the constant table and stays valid for the whole run; null means there is
// no such command.
const CommandEntry* Find(std::string_view word) {
  for (const CommandEntry& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

Output ConsoleOutput() {
  // Into the journal every line of standard error is an error's (priority 3).
  if (logx::StderrIsJournal()) {
    // JournalLines marks the inner lines of a text too: "a\nb\n" goes out as "<3>a\n<3>b\n", so a
    // usage block keeps its priority throughout.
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

std::string HelpText() {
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

int Dispatch(std::span<const std::string> words, const Output& io) {
  Error err;
  if (words.empty()) {
    // A bare command line counts as success: Help returns no error, so the status is 0.
    err = Help(words, io);
  } else if (const CommandEntry* c = Find(words.front())) {
    err = c->run(c->gets_words ? words.subspan(1) : std::span<const std::string>(), io);
  } else {
    err = Error("there's no " + text::Quote(words.front()) + " command: see velmora-agent help");
  }
  if (err) {
    io.err("error: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}

int Main(std::span<const std::string> args) {
  console::Init();
  if (service::IsService()) {
    // Started by the service control manager, the command line does not count,
    // and nothing is printed: the service mode logs to the Event Log.
    return RunService() ? 1 : 0;
  }
  // An empty span is passed on as it is, because subspan(1) on it would be undefined behaviour.
  return Dispatch(args.empty() ? args : args.subspan(1), ConsoleOutput());
}

std::string ConfigPath() { return ConfigPath(GetenvUtf8); }

std::string ConfigPath(const Getenv& getenv) {
  std::string path = getenv("VELMORA_AGENT_CONFIG");
  if (!path.empty()) return path;
  return config::DefaultPath();
}

Error NeedAdmin(std::string_view action) { return NeedAdmin(action, service::IsAdmin()); }

Error NeedAdmin(std::string_view action, bool elevated) {
  if (elevated) return {};
  return Error(wording::NeedsAdmin(action));
}

}  // namespace velmora::cli
