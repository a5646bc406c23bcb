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

template <class T>
std::size_t count(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Readings come from other programs: their texts can't end a line or drive the terminal.
std::string shown(std::string_view s) { return text::EscapeControls(s); }

}  // namespace

std::string deref(const std::optional<std::string>& s) {
  return s ? shown(*s) : std::string(kAbsent);
}

std::string percent(const std::optional<double>& v) {
  return v ? text::WholePercent(*v) : std::string(kAbsent);
}

std::string number(const std::optional<double>& v) {
  return v ? text::ShortestG(*v) : std::string(kAbsent);
}

std::string readingLines(const report::Report& r, const Error& gpuErr) {
  std::string s = "  " + shown(r.Host.Hostname) + std::string(kDot) + deref(r.Host.OS) +
                  std::string(kDot) + "CPU " + percent(r.Host.CPUPercent) + "\n";
  if (gpuErr) s += "  No GPU readings: " + shown(gpuErr.text()) + "\n";
  if (r.GPUs) {
    for (const report::GPU& g : *r.GPUs) {
      s += "  GPU " + std::to_string(g.Index) + ": " + shown(g.Name) + std::string(kDot) + "load " +
           percent(g.LoadPercent) + std::string(kDot) + number(g.TemperatureC) +
           " \xC2\xB0"
           "C" +
           std::string(kDot) + number(g.PowerWatts) + " W\n";
    }
  }
  if (r.Ollama) {
    if (r.Ollama->Reachable) {
      s += "  Ollama " + deref(r.Ollama->Version) + ": " + std::to_string(count(r.Ollama->Loaded)) +
           " models loaded\n";
    } else {
      s += "  Ollama: not answering (" + deref(r.Ollama->Error) + ")\n";
    }
  }
  if (r.Comfy) {
    if (r.Comfy->Reachable) {
      s += "  ComfyUI " + deref(r.Comfy->Version) + ": " + std::to_string(count(r.Comfy->Running)) +
           " running, " + std::to_string(r.Comfy->Pending) + " waiting\n";
    } else {
      s += "  ComfyUI: not answering (" + deref(r.Comfy->Error) + ")\n";
    }
  }
  return s;
}

Error status(std::span<const std::string> words, const Output& io) {
  return status(words, io, System{});
}

Error status(std::span<const std::string>, const Output& io, const System& sys) {
  Result<config::Config> settings = config::Load(sys.settingsPath());
  if (!settings) return settings.error();
  printConfig(*settings, io.out);
  io.out("Service: " + sys.serviceState() + "\n\nReading now:\n");

  Readers readers = sys.readers(*settings);
  // The first reading only starts the CPU figure: the second covers the second
  // between them.
  (void)readers.collector->Collect(Context(), report::State::kRunning);
  sys.clock->Sleep(std::chrono::seconds(1));
  const report::Report r = readers.collector->Collect(Context(), report::State::kRunning);
  io.out(readingLines(r, readers.gpuErr));
  readers.closeGPUs();
  return {};
}

}  // namespace velmora::cli
