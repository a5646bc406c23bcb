#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json {
class Writer;
}

namespace velmora::report {

// The three states a report is sent in.
enum class State { kRunning, kSleeping, kStopping };
// "running", "sleeping", "stopping".
std::string_view StateText(State s);

// A point in time for the report's time fields; microseconds span the years 1
// to 9999 and far beyond. An unset time is an empty optional.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The most a report carries of each list (the dashboard takes no more): Bound
// keeps the first ones, and the readers keep no more than these.
inline constexpr std::size_t kMaxGPUs = 8;
inline constexpr std::size_t kMaxLoaded = 32;   // Ollama's loaded models
inline constexpr std::size_t kMaxRunning = 16;  // ComfyUI's running jobs
inline constexpr std::size_t kMaxRecent = 10;   // ComfyUI's finished jobs

struct Agent {
  std::string Version;

  bool operator==(const Agent&) const = default;
};

struct Host {
  std::string Hostname;
  std::optional<std::string> OS;
  std::optional<std::string> CPUModel;
  std::optional<double> CPUPercent;
  std::optional<std::uint64_t> MemUsedBytes;
  std::optional<std::uint64_t> MemTotalBytes;
  std::optional<std::uint64_t> UptimeSeconds;

  bool operator==(const Host&) const = default;
};

struct GPU {
  std::int64_t Index = 0;
  std::string Name;
  std::optional<std::string> Driver;
  std::optional<double> LoadPercent;
  std::optional<std::uint64_t> MemUsedBytes;
  std::optional<std::uint64_t> MemTotalBytes;
  std::optional<double> TemperatureC;
  std::optional<double> PowerWatts;
  std::optional<double> PowerLimitWatts;
  std::optional<double> FanPercent;

  bool operator==(const GPU&) const = default;
};

struct Model {
  std::string Name;
  std::optional<std::uint64_t> SizeBytes;
  std::optional<std::uint64_t> VRAMBytes;
  std::optional<std::string> ExpiresAt;
  std::optional<std::int64_t> ContextLength;

  bool operator==(const Model&) const = default;
};

struct Ollama {
  bool Reachable = false;
  std::optional<std::string> Error;
  std::optional<std::string> Version;
  std::optional<std::vector<Model>> Loaded;  // absent is written as null, empty as []
  std::optional<std::int64_t> Installed;

  bool operator==(const Ollama&) const = default;
};

struct Job {
  std::string ID;
  std::optional<std::string> StartedAt;

  bool operator==(const Job&) const = default;
};

struct Finished {
  std::string ID;
  std::optional<std::string> FinishedAt;
  bool OK = false;
  std::int64_t Outputs = 0;

  bool operator==(const Finished&) const = default;
};

struct Comfy {
  bool Reachable = false;
  std::optional<std::string> Error;
  std::optional<std::string> Version;
  std::optional<std::uint64_t> VRAMBytes;
  std::optional<std::vector<Job>> Running;
  std::int64_t Pending = 0;
  std::optional<std::vector<Finished>> Recent;

  bool operator==(const Comfy&) const = default;
};

struct Report {
  std::int64_t V = 1;
  report::State State = report::State::kRunning;
  std::string SentAt;
  report::Agent Agent;
  report::Host Host;
  std::optional<std::vector<GPU>> GPUs;
  std::optional<report::Ollama> Ollama;
  std::optional<report::Comfy> Comfy;

  // Cuts every text, list and number to the limits the dashboard accepts. Cannot
  // fail; applying it twice changes nothing.
  void Bound();

  bool operator==(const Report&) const = default;
};

// RFC 3339 in UTC with whole seconds ("2026-05-01T12:00:00Z"); absent for an unset
// time or one outside the years 1 to 9999. A fraction of a second is dropped. The
// moment 0001-01-01T00:00:00Z counts as unset too: the dashboard has always read it
// as "no time".
std::optional<std::string> Time(std::optional<Timestamp> t);

// The report's JSON form, exactly as the dashboard receives it.
void Write(json::Writer& w, const Report& r);
std::string ToJSON(const Report& r);

}  // namespace velmora::report
