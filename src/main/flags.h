#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::cli {

// Where text goes: a command's standard output or standard error, or a test's buffer.
using Sink = std::function<void(std::string_view)>;

// A command's flags, read with the usual syntax of the platform's command-line tools:
// "-name" or "--name", "-name=value" or "-name value" for a flag that takes a text,
// "-name=bool" or a bare "-name" for a boolean flag, "--" ending the flags. A failed
// read writes its message line (none for help) and the usage block to the sink before
// it returns the error.
class FlagSet {
 public:
  // Sets a flag's text; an error is shown as "invalid value %q for flag -%s: %v".
  using Setter = std::function<Error(const std::string&)>;

  // `name` is the command word, shown in "Usage of %s:". `diagnostics` receives the
  // messages and the usage block (standard error for the real commands).
  FlagSet(std::string name, Sink diagnostics);

  // A flag that takes a text; every time it is given, `set` gets its text.
  void Text(std::string name, std::string usage, Setter set);
  // A boolean flag that never takes the next word; the last value given is stored.
  void Bool(std::string name, std::string usage, bool* target);

  // Reads flags from the front of words and stops at the first word that is not a
  // flag; a "--" is consumed and also stops the reading. Gives the words that were
  // not read, or the error (HelpRequested() for -h, -help, --h, --help).
  [[nodiscard]] Result<std::span<const std::string>> Parse(std::span<const std::string> words);

  // "Usage of <name>:" and a line pair per flag, in the order of the names.
  std::string Usage() const;

  // "flag: help requested", recognised with Error::Is.
  static const Error& HelpRequested();

 private:
  struct Flag {
    std::string name;
    std::string usage;
    Setter set;              // a flag that takes a text
    bool* target = nullptr;  // a boolean flag
  };
  const Flag* find(std::string_view name) const;
  Error UsageError(std::string message);

  std::string name_;
  Sink diagnostics_;
  std::vector<Flag> flags_;
};

// The positional words of a command, with flags allowed before, between and after
// them: the flag set reads, the first word left over is taken as positional, and the
// reading starts again after it.
[[nodiscard]] Result<std::vector<std::string>> Parse(FlagSet& flags,
                                                     std::span<const std::string> words);

// The two application addresses that "pair" and "config" take. Each stays absent
// until its flag is given, and then holds the text of the last one, empty included.
struct AppFlags {
  std::optional<std::string> ollama;
  std::optional<std::string> comfy;
  // Registers "ollama" and "comfy" on the flag set, writing into this record, which
  // must outlive the flag set.
  void Add(FlagSet& flags);
};

// The flags of "pair": the application addresses and "allow-http".
struct PairFlags {
  AppFlags apps;
  bool allow_http = false;
};

// The flag sets of the commands, writing into records that must outlive them.
FlagSet PairFlagSet(PairFlags* into, Sink diagnostics);
FlagSet ConfigFlagSet(AppFlags* into, Sink diagnostics);

}  // namespace velmora::cli
