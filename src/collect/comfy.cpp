#include "collect/comfy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "collect/probe.h"

namespace velmora::collect {

struct comfySystem {
  std::optional<std::string> Version;
};

struct comfyDevice {
  std::string Type;
  std::optional<std::uint64_t> TorchVRAMTotal;
};

struct comfyStats {
  comfySystem System;
  std::vector<comfyDevice> Devices;
};

struct comfyQueue {
  std::vector<json::Value> Running;
  std::vector<json::Value> Pending;
};

struct comfyStatus {
  std::string StatusStr;
  bool Completed = false;
  std::vector<std::vector<json::Value>> Messages;
};

struct comfyHistoryEntry {
  comfyOutputs Outputs;
  std::optional<comfyStatus> Status;
};

// The second element of a status message.
struct comfyStamp {
  std::optional<double> Timestamp;  // milliseconds since the Unix epoch
};

struct comfyOutputFile {
  std::optional<std::string> Filename;
};

bool Decode(const json::Value& v, comfySystem* r) {
  return json::Fields().Add("comfyui_version", &r->Version).Decode(v);
}

bool Decode(const json::Value& v, comfyDevice* r) {
  return json::Fields().Add("type", &r->Type).Add("torch_vram_total", &r->TorchVRAMTotal).Decode(v);
}

bool Decode(const json::Value& v, comfyStats* r) {
  return json::Fields().Add("system", &r->System).Add("devices", &r->Devices).Decode(v);
}

bool Decode(const json::Value& v, comfyQueue* r) {
  return json::Fields()
      .Add("queue_running", &r->Running)
      .Add("queue_pending", &r->Pending)
      .Decode(v);
}

bool Decode(const json::Value& v, comfyStatus* r) {
  return json::Fields()
      .Add("status_str", &r->StatusStr)
      .Add("completed", &r->Completed)
      .Add("messages", &r->Messages)
      .Decode(v);
}

bool Decode(const json::Value& v, comfyHistoryEntry* r) {
  return json::Fields().Add("outputs", &r->Outputs).Add("status", &r->Status).Decode(v);
}

bool Decode(const json::Value& v, comfyStamp* r) {
  return json::Fields().Add("timestamp", &r->Timestamp).Decode(v);
}

bool Decode(const json::Value& v, comfyOutputFile* r) {
  return json::Fields().Add("filename", &r->Filename).Decode(v);
}

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int kHistoryItems = 8;

// The milliseconds that a Timestamp holds (about 290,000 years either way). A time
// the report can't write (outside the years 1 to 9999) still counts as the latest or
// the end time, and Time leaves it absent; only a timestamp past these bounds, or not a
// number, is taken as missing, since converting it would overflow.
constexpr double kFirstMs = -9.2e15;
constexpr double kLastMs = 9.2e15;

constexpr std::string_view kEndEvents[] = {"execution_success", "execution_interrupted",
                                           "execution_error"};

std::optional<report::Timestamp> FromMillis(double ms) {
  const double whole = std::trunc(ms);
  if (!(whole >= kFirstMs && whole <= kLastMs)) return std::nullopt;
  return report::Timestamp(milliseconds(static_cast<std::int64_t>(whole)));
}

// a before b: later time first, times before no time, then the smaller id.
bool NewerFirst(const std::optional<report::Timestamp>& a_at, const std::string& a_id,
                const std::optional<report::Timestamp>& b_at, const std::string& b_id) {
  if (a_at.has_value() != b_at.has_value()) return a_at.has_value();
  if (a_at && *a_at != *b_at) return *a_at > *b_at;
  return a_id < b_id;
}

}  // namespace

report::Comfy Comfy::Read(const Context& parent) {
  // One deadline for all three requests; it goes with ctx when Read returns.
  const Context ctx = parent.WithTimeout(2s);

  report::Comfy out;
  out.Running.emplace();
  out.Recent.emplace();

  comfyStats stats;
  if (Error err = getJSON(ctx, *Client, Base, "/system_stats", &stats)) {
    out.Error = Describe(err);
    forget();
    return out;
  }
  comfyQueue queue;
  if (Error err = getJSON(ctx, *Client, Base, "/queue", &queue)) {
    // The memory of seen jobs stays: a job running throughout keeps its time.
    out.Error = "queue: " + Describe(err);
    return out;
  }

  out.Reachable = true;
  out.Version = std::move(stats.System.Version);
  std::optional<std::uint64_t> vram;
  for (const comfyDevice& d : stats.Devices) {
    if (d.Type != "cuda" || !d.TorchVRAMTotal) continue;
    const std::uint64_t sum = vram.value_or(0);
    // Saturates rather than wrapping around on absurd figures.
    vram = *d.TorchVRAMTotal > std::numeric_limits<std::uint64_t>::max() - sum
               ? std::numeric_limits<std::uint64_t>::max()
               : sum + *d.TorchVRAMTotal;
  }
  out.VRAMBytes = vram;
  out.Running = running(queue.Running);
  out.Pending = static_cast<std::int64_t>(queue.Pending.size());

  std::map<std::string, comfyHistoryEntry> history;
  const std::string path = "/history?max_items=" + std::to_string(kHistoryItems);
  if (!getJSON(ctx, *Client, Base, path, &history)) out.Recent = finished(history);
  return out;
}

bool Comfy::Answers(const Context& ctx) const {
  comfyStats stats;
  if (getJSON(ctx, *Client, Base, "/system_stats", &stats)) return false;
  return ptrString(stats.System.Version).size() + stats.Devices.size() > 0;
}

std::vector<report::Job> Comfy::running(const std::vector<json::Value>& queue) {
  std::lock_guard lock(mu);
  const report::Timestamp at = now();
  const bool looked_before = looked;
  looked = true;
  if (!seen) seen.emplace();

  Seen look;
  std::vector<report::Job> jobs;
  for (const json::Value& entry : queue) {
    std::string id = promptID(entry);
    if (id.empty()) continue;
    std::optional<report::Timestamp> started;
    if (auto it = seen->find(id); it != seen->end()) {
      started = it->second;
    } else if (looked_before) {
      started = at;
    }
    look[id] = started;
    jobs.push_back(report::Job{std::move(id), report::Time(started)});
  }
  seen = std::move(look);
  return jobs;
}

void Comfy::forget() {
  std::lock_guard lock(mu);
  looked = false;
  seen.reset();
}

report::Timestamp Comfy::now() const {
  if (Now) return Now();
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string Comfy::promptID(const json::Value& entry) {
  // A queue entry is [number, prompt id, prompt, extra data, outputs to run].
  std::vector<json::Value> items;
  if (!json::Decode(entry, &items) || items.size() < 2) return "";
  std::string id;
  if (!json::Decode(items[1], &id)) return "";
  return id;
}

std::vector<report::Finished> Comfy::finished(
    const std::map<std::string, comfyHistoryEntry>& history) {
  struct job {
    report::Finished rec;
    std::optional<report::Timestamp> at;
  };
  std::vector<job> jobs;
  jobs.reserve(history.size());
  for (const auto& [id, entry] : history) {
    job& j = jobs.emplace_back();
    j.at = finishedAt(entry);
    j.rec.ID = id;
    j.rec.FinishedAt = report::Time(j.at);
    j.rec.OK = entry.Status && entry.Status->StatusStr == "success";
    j.rec.Outputs = countOutputs(entry.Outputs);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const job& a, const job& b) {
    return NewerFirst(a.at, a.rec.ID, b.at, b.rec.ID);
  });
  std::vector<report::Finished> out;
  out.reserve(jobs.size());
  for (job& j : jobs) out.push_back(std::move(j.rec));
  return out;
}

std::optional<report::Timestamp> Comfy::finishedAt(const comfyHistoryEntry& entry) {
  if (!entry.Status) return std::nullopt;
  std::optional<report::Timestamp> latest;
  std::optional<report::Timestamp> end;
  for (const std::vector<json::Value>& message : entry.Status->Messages) {
    if (message.size() < 2) continue;
    std::string event;
    comfyStamp stamp;
    if (!json::Decode(message[0], &event) || !Decode(message[1], &stamp)) continue;
    if (!stamp.Timestamp) continue;
    const std::optional<report::Timestamp> at = FromMillis(*stamp.Timestamp);
    if (!at) continue;
    if (!latest || *at > *latest) latest = at;
    if (std::find(std::begin(kEndEvents), std::end(kEndEvents), event) != std::end(kEndEvents)) {
      end = at;
    }
  }
  return end ? end : latest;
}

std::int64_t Comfy::countOutputs(const comfyOutputs& outputs) {
  std::int64_t files = 0;
  for (const auto& [node, kinds] : outputs) {
    for (const auto& [kind, raw] : kinds) {
      std::vector<comfyOutputFile> list;
      if (!json::Decode(raw, &list)) continue;
      for (const comfyOutputFile& f : list) {
        if (f.Filename) ++files;
      }
    }
  }
  return files;
}

std::string Comfy::ptrString(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace velmora::collect
