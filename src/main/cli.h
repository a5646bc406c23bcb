#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "main/flags.h"

namespace velmora::cli {

// Where a command writes: results and progress lines to `out`, errors and flag
// diagnostics to `err`.
struct Output {
  Sink out;
  Sink err;
};

// Standard output and standard error through the console writer.
Output ConsoleOutput();

// A command gets the words after its command word (none when its entry says so)
// and returns its one error, absent on success.
using Command = Error (*)(std::span<const std::string> words, const Output& io);

struct CommandEntry {
  std::string_view word;  // compared exactly, case included
  Command run;
  bool gets_words;
};

// The whole help text, the agent version in its first line.
std::string HelpText();

// Runs the command named by words[0] (help when there is no word), writes its error
// as the "error:" line, and gives the exit status: 0 on success, 1 on failure.
int Dispatch(std::span<const std::string> words, const Output& io);

// The process after the platform's entry point: args[0] is the program, the rest
// are the words of the command line, all UTF-8. Gives the exit status.
int Main(std::span<const std::string> args);

// The settings file: VELMORA_AGENT_CONFIG when it is set and not empty, unchanged;
// else the default path of this system (config::DefaultPath).
std::string ConfigPath();
std::string ConfigPath(const Getenv& getenv);

// No error when the process runs elevated; else the message telling the
// administrator to start PowerShell as administrator, naming `action`.
[[nodiscard]] Error NeedAdmin(std::string_view action);
[[nodiscard]] Error NeedAdmin(std::string_view action, bool elevated);

}  // namespace velmora::cli
