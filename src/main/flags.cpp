/*
 * Reads flags mixed with positional words. The member Parse consumes flags from the front until
 * another kind of word comes, and the free Parse calls it again after each positional word. A text
 * flag hands its value to a setter, a boolean one writes through a pointer, and a null pointer
 * tells the two kinds apart. Values take effect as they are read, so a later failure leaves the
 * earlier ones in place.
 */
#include "main/flags.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/thread.h"

namespace velmora::cli {

namespace {

// Just these spellings count; "yes" or an empty text gives nullopt, which Parse reports as a usage
// error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, Sink diagnostics)
    : name_(std::move(name)), diagnostics_(std::move(diagnostics)) {}

void FlagSet::Text(std::string name, std::string usage, Setter set) {
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(set), nullptr});
}

void FlagSet::Bool(std::string name, std::string usage, bool* target) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target});
}

const Error& FlagSet::HelpRequested() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("flag: help requested"); });
}

// The first match wins, so a name must be registered once for its entry to be reachable.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The usage block goes to the sink alone. The returned error carries the bare message, so a caller
// that prints it does not repeat the block.
Error FlagSet::UsageError(std::string message) {
  diagnostics_(message + "\n" + Usage());
  return Error(std::move(message));
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->target == nullptr) out += " value";
    out += "\n    \t" + f->usage + "\n";
  }
  return out;
}

Result<std::span<const std::string>> FlagSet::Parse(std::span<const std::string> words) {
  while (!words.empty()) {
    const std::string& word = words.front();
    // A lone "-" and an empty word count as positional. The size test comes first and also keeps
    // word[1] below in bounds.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) return words.subspan(1);
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // Catches forms such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(UsageError("bad flag syntax: " + word));
    }
    // Moves the span's start only; word and name still refer to the caller's strings.
    words = words.subspan(1);

    std::optional<std::string> value;
    // Splits at the first equals sign: "--ollama=a=b" gives the value "a=b". "--ollama=" gives an
    // empty value that is still present, so the next word is not taken for it.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Checked after the lookup has failed, so a flag set may define its own "help" or "h".
      if (name == "help" || name == "h") {
        diagnostics_(Usage());
        return Fail(HelpRequested());
      }
      return Fail(UsageError("flag provided but not defined: -" + std::string(name)));
    }

    if (flag->target != nullptr) {
      // A boolean flag never takes the next word.
      if (!value) {
        *flag->target = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        return Fail(UsageError("invalid boolean value " + text::Quote(*value) + " for -" +
                               flag->name + ": parse error"));
      }
      *flag->target = *b;
      continue;
    }

    if (!value) {
      if (words.empty()) return Fail(UsageError("flag needs an argument: -" + flag->name));
      // The next word is the value even when it begins with a dash.
      value = words.front();
      words = words.subspan(1);
    }
    if (Error err = flag->set(*value)) {
      return Fail(UsageError("invalid value " + text::Quote(*value) + " for flag -" + flag->name +
                             ": " + err.Text()));
    }
  }
  return words;
}

Result<std::vector<std::string>> Parse(FlagSet& flags, std::span<const std::string> words) {
  std::vector<std::string> positional;
  // For "X --comfy off Y" the first read stops at X at once, the second sets comfy and stops at Y,
  // and the third finds nothing left, which gives X and Y.
  for (;;) {
    Result<std::span<const std::string>> rest = flags.Parse(words);
    if (!rest) return Fail(rest.error());
    if (rest->empty()) return positional;
    positional.push_back(rest->front());
    words = rest->subspan(1);
  }
}

// These setters refuse nothing, so a bad address is no usage error; it comes up in ChooseApps,
// through config::App.
void AppFlags::Add(FlagSet& flags) {
  flags.Text("ollama", "where Ollama is, or off", [this](const std::string& v) {
    ollama = v;
    return Error();
  });
  flags.Text("comfy", "where ComfyUI is, or off", [this](const std::string& v) {
    comfy = v;
    return Error();
  });
}

// The setters point into the record, not into the flag set, so returning the set by value leaves
// them valid.
FlagSet PairFlagSet(PairFlags* into, Sink diagnostics) {
  FlagSet flags("pair", std::move(diagnostics));
  into->apps.Add(flags);
  flags.Bool("allow-http", "allow an http dashboard address", &into->allow_http);
  return flags;
}

FlagSet ConfigFlagSet(AppFlags* into, Sink diagnostics) {
  FlagSet flags("config", std::move(diagnostics));
  into->Add(flags);
  return flags;
}

}  // namespace velmora::cli
