/*
 * Prints the settings, the service's state and a fresh reading of this PC. Status loads the
 * settings, opens the readers they call for, collects twice and hands the second report to
 * ReadingLines, which builds the whole text before any of it is written. Values missing from the
 * report show as a dash, and texts from outside pass through Shown first.
 */
#include <chrono>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/text.h"
#include "main/commands.h"

namespace velmora::cli {

namespace {

constexpr std::string_view kAbsent = "\xE2\x80\x94";  // —
constexpr std::string_view kDot = " \xC2\xB7 ";       // ·

// A missing list counts as 0, so the line then says 0 models loaded, not a dash.
template <class T>
std::size_t Count(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Readings come from other programs: their texts can't end a line or drive the terminal.
std::string Shown(std::string_view s) { return text::EscapeControls(s); }

}  // namespace

std::string Deref(const std::optional<std::string>& s) {
  return s ? Shown(*s) : std::string(kAbsent);
}

std::string Percent(const std::optional<double>& v) {
  return v ? text::WholePercent(*v) : std::string(kAbsent);
}

std::string Number(const std::optional<double>& v) {
  return v ? text::ShortestG(*v) : std::string(kAbsent);
}

// The GPU error and the GPU list are shown independently of each other, and an application that
// the report leaves out gets no line at all. One that is there but unreachable gets its error
// instead of its figures.
std::string ReadingLines(const report::Report& r, const Error& gpu_err) {
  std::string s = "  " + Shown(r.Host.Hostname) + std::string(kDot) + Deref(r.Host.OS) +
                  std::string(kDot) + "CPU " + Percent(r.Host.CPUPercent) + "\n";
  if (gpu_err) s += "  No GPU readings: " + Shown(gpu_err.Text()) + "\n";
  if (r.GPUs) {
    for (const report::GPU& g : *r.GPUs) {
      // The degree sign's literal ends before the C, because \xB0C would be read as a single hex
      // escape. A missing value keeps its unit, as in "— W".
      s += "  GPU " + std::to_string(g.Index) + ": " + Shown(g.Name) + std::string(kDot) + "load " +
           Percent(g.LoadPercent) + std::string(kDot) + Number(g.TemperatureC) +
           " \xC2\xB0"
           "C" +
           std::string(kDot) + Number(g.PowerWatts) + " W\n";
    }
  }
  if (r.Ollama) {
    if (r.Ollama->Reachable) {
      s += "  Ollama " + Deref(r.Ollama->Version) + ": " + std::to_string(Count(r.Ollama->Loaded)) +
           " models loaded\n";
    } else {
      s += "  Ollama: not answering (" + Deref(r.Ollama->Error) + ")\n";
    }
  }
  if (r.Comfy) {
    if (r.Comfy->Reachable) {
      s += "  ComfyUI " + Deref(r.Comfy->Version) + ": " + std::to_string(Count(r.Comfy->Running)) +
           " running, " + std::to_string(r.Comfy->Pending) + " waiting\n";
    } else {
      s += "  ComfyUI: not answering (" + Deref(r.Comfy->Error) + ")\n";
    }
  }
  return s;
}

Error Status(std::span<const std::string> words, const Output& io) {
  return Status(words, io, System{});
}

Error Status(std::span<const std::string>, const Output& io, const System& sys) {
  // Settings that can't be loaded end the command before anything is printed or a reader is
  // opened.
  Result<config::Config> settings = config::Load(sys.settings_path());
  if (!settings) return settings.error();
  PrintConfig(*settings, io.out);
  io.out("Service: " + sys.service_state() + "\n\nReading now:\n");

  // From here on there is no early return, so close_gpus below runs once, after the last Collect.
  Readers readers = sys.readers(*settings);
  // The first reading only starts the CPU figure: the second covers the second
  // between them.
  (void)readers.collector->Collect(Context(), report::State::kRunning);
  sys.clock->Sleep(std::chrono::seconds(1));
  const report::Report r = readers.collector->Collect(Context(), report::State::kRunning);
  io.out(ReadingLines(r, readers.gpu_err));
  readers.close_gpus();
  return {};
}

}  // namespace velmora::cli
