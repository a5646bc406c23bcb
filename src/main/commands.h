#pragma once

// The administrator's commands that read and write the settings: pair, config and
// status.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "main/apps.h"
#include "main/cli.h"
#include "main/run.h"
#include "report/report.h"
#include "service/service.h"

namespace velmora::cli {

// What the commands ask of the system, so that tests can answer instead. The
// defaults are the product's.
struct System {
  std::function<bool()> elevated = service::IsAdmin;
  std::function<service::Restarted()> restart = service::Restart;
  std::function<std::string()> service_state = service::State;
  // The computer's name as the system reports it; "" when it can't be read.
  std::function<std::string()> hostname;  // empty: the host reader's name
  std::function<std::string()> settings_path = [] { return ConfigPath(); };
  std::function<Readers(const config::Config&)> readers = Collector;
  ChooseOptions choose;
  std::chrono::steady_clock::duration pair_limit = std::chrono::seconds(20);
  const Clock* clock = &SystemClock();  // the wait between the two readings of status
};

// "pair <dashboard> <code>": trades the code for a token at the dashboard, chooses
// the watched applications and saves the settings; then restarts an installed
// service. Nothing is written to the settings file before the dashboard has
// answered with a token.
[[nodiscard]] Error Pair(std::span<const std::string> words, const Output& io, const System& sys);
[[nodiscard]] Error Pair(std::span<const std::string> words, const Output& io);

// "config": shows the settings, or with --ollama or --comfy changes them and
// restarts an installed service.
[[nodiscard]] Error Configure(std::span<const std::string> words, const Output& io,
                              const System& sys);
[[nodiscard]] Error Configure(std::span<const std::string> words, const Output& io);

// The four lines of the settings; never the token.
void PrintConfig(const config::Config& c, const Sink& out);

// "status": the settings, the service's state and one fresh set of readings.
[[nodiscard]] Error Status(std::span<const std::string> words, const Output& io, const System& sys);
[[nodiscard]] Error Status(std::span<const std::string> words, const Output& io);

// The lines of one reading as status shows them, each starting with two blanks.
std::string ReadingLines(const report::Report& r, const Error& gpu_err);

// Optional values as status writes them; "—" when absent.
std::string Deref(const std::optional<std::string>& s);
std::string Percent(const std::optional<double>& v);  // "%.0f%%", halves to even
std::string Number(const std::optional<double>& v);   // "%g"

// The pairing code as sent: every white-space character removed, ASCII letters
// upper-cased.
std::string PairingCode(std::string_view typed);

}  // namespace velmora::cli
