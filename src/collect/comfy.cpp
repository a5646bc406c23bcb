#include "collect/comfy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "collect/probe.h"
#include "json/bind.h"

namespace velmora::collect {

namespace {

using std::chrono::milliseconds;

constexpr int kHistoryItems = 8;

// The shortest member of a history, "":{} and a comma.
constexpr std::size_t kLeastEntryBytes = 6;

// A history that repeats a name is read a second time keeping every entry, node
// and kind, which takes memory by the name: one with more names than this is
// refused instead (ComfyUI never repeats a name).
constexpr std::size_t kMaxMergedNames = 50'000;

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
bool NewerFirst(const std::optional<report::Timestamp>& a_at, std::string_view a_id,
                const std::optional<report::Timestamp>& b_at, std::string_view b_id) {
  if (a_at.has_value() != b_at.has_value()) return a_at.has_value();
  if (a_at && *a_at != *b_at) return *a_at > *b_at;
  return a_id < b_id;
}

std::string PtrString(const std::optional<std::string>& s) { return s.value_or(""); }

// ---- "/system_stats" -----------------------------------------------------------

struct ComfySystem {
  std::optional<std::string> Version;
};

struct ComfyDevice {
  std::string Type;
  std::optional<std::uint64_t> TorchVRAMTotal;
};

// The devices as they are read: how many, and the sum of "torch_vram_total" over
// those of type "cuda" that have one (none when no device counted).
struct ComfyDevices {
  using value_type = ComfyDevice;
  std::size_t count = 0;
  std::optional<std::uint64_t> cuda;

  void clear() { *this = {}; }
  void push_back(ComfyDevice&& d) {
    ++count;
    if (d.Type != "cuda" || !d.TorchVRAMTotal) return;
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sum = cuda.value_or(0);
    // Saturates rather than wrapping around on absurd figures.
    cuda = *d.TorchVRAMTotal > kTop - sum ? kTop : sum + *d.TorchVRAMTotal;
  }
};

struct ComfyStats {
  ComfySystem System;
  ComfyDevices Devices;
};

void Bind(json::Fields& f, ComfySystem* r) { f.Add("comfyui_version", &r->Version); }

void Bind(json::Fields& f, ComfyDevice* r) {
  f.Add("type", &r->Type).Add("torch_vram_total", &r->TorchVRAMTotal);
}

void Bind(json::Fields& f, ComfyStats* r) {
  f.Add("system", &r->System).Add("devices", &r->Devices);
}

// ---- "/queue" ------------------------------------------------------------------

// A raw queue entry, [number, prompt id, prompt, extra data, outputs to run], read
// as an array of which only the id is kept.
struct ComfyQueueEntry {
  json::Lenient<std::string> ID;
};

void Bind(json::Elements& e, ComfyQueueEntry* r) { e.At(1, &r->ID); }

// One queue entry's job id: empty when the entry is not an array, has fewer than
// two elements or a second one that is not a text.
std::string PromptId(json::Lenient<ComfyQueueEntry>&& entry) {
  if (!entry.ok || !entry.value.ID.ok) return "";
  return std::move(entry.value.ID.value);
}

// The running queue as it is read: the ids of the first entries that have one.
struct ComfyRunning {
  using value_type = json::Lenient<ComfyQueueEntry>;
  std::vector<std::string> ids;

  void clear() { ids.clear(); }
  void push_back(value_type&& entry) {
    if (ids.size() == report::kMaxRunning) return;  // the report carries no more
    std::string id = PromptId(std::move(entry));
    if (!id.empty()) ids.push_back(std::move(id));
  }
};

struct ComfyQueue {
  ComfyRunning Running;
  json::Count Pending;  // every entry, whatever its form
};

void Bind(json::Fields& f, ComfyQueue* r) {
  f.Add("queue_running", &r->Running).Add("queue_pending", &r->Pending);
}

// ---- "/history" ----------------------------------------------------------------

// The second element of a status message.
struct ComfyStamp {
  std::optional<double> Timestamp;  // milliseconds since the Unix epoch
};

void Bind(json::Fields& f, ComfyStamp* r) { f.Add("timestamp", &r->Timestamp); }

// A status message, [event name, {"timestamp": …, …}, …], read as an array.
struct ComfyMessage {
  json::Lenient<std::string> Event;
  json::Lenient<ComfyStamp> Stamp;
};

void Bind(json::Elements& e, ComfyMessage* r) { e.At(0, &r->Event).At(1, &r->Stamp); }

// A status's messages as they are read: the latest time of all, and the time of
// the last that ends the job.
struct ComfyMessages {
  using value_type = ComfyMessage;
  std::optional<report::Timestamp> latest;
  std::optional<report::Timestamp> ended;

  void clear() { *this = {}; }
  void push_back(ComfyMessage&& m) {
    // A message of fewer than two elements has no stamp; one whose first two
    // don't read as a text and a stamp is passed over.
    if (!m.Event.ok || !m.Stamp.ok || !m.Stamp.value.Timestamp) return;
    const std::optional<report::Timestamp> at = FromMillis(*m.Stamp.value.Timestamp);
    if (!at) return;
    if (!latest || *at > *latest) latest = at;
    for (const std::string_view end : kEndEvents) {
      if (m.Event.value == end) ended = at;
    }
  }
};

struct ComfyStatus {
  std::string StatusStr;
  bool Completed = false;  // decoded, not used
  ComfyMessages Messages;
};

void Bind(json::Fields& f, ComfyStatus* r) {
  f.Add("status_str", &r->StatusStr).Add("completed", &r->Completed).Add("messages", &r->Messages);
}

struct ComfyFile {
  std::optional<std::string> Filename;
};

void Bind(json::Fields& f, ComfyFile* r) { f.Add("filename", &r->Filename); }

// One output kind's list as it is read: the elements that have a "filename"
// (present and not null, even if empty).
struct ComfyFiles {
  using value_type = ComfyFile;
  std::int64_t n = 0;

  void clear() { n = 0; }
  void push_back(ComfyFile&& f) {
    if (f.Filename) ++n;
  }
};

// The raw value of an output kind: one that isn't a list of records adds nothing.
using ComfyKind = json::Lenient<ComfyFiles>;

std::int64_t Files(const ComfyKind& k) { return k.ok ? k.value.n : 0; }

// The names of one map's members, to tell whether one came twice. 64-bit hashes
// stand for them: a collision only costs a needless second read.
class Names {
 public:
  // Room for at most n names without growing (a vector that doubles would hold
  // its old and new storage at once).
  void Reserve(std::size_t n) { hashes_.reserve(n); }
  void Add(std::string_view name) {
    std::uint64_t h = 14695981039346656037u;  // FNV-1a
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    hashes_.push_back(h);
  }
  void Clear() { hashes_.clear(); }
  bool Repeated() {
    std::sort(hashes_.begin(), hashes_.end());
    return std::adjacent_find(hashes_.begin(), hashes_.end()) != hashes_.end();
  }

 private:
  std::vector<std::uint64_t> hashes_;
};

// One node's output kinds, counted as they are read. Counting is right only
// while no kind comes twice, as a repeat decodes over the earlier value.
struct ComfyKindsCount {
  using mapped_type = ComfyKind;
  std::int64_t files = 0;
  Names names;
  std::size_t seen = 0;  // kinds read, a null that empties the map notwithstanding

  void clear() { *this = ComfyKindsCount{.seen = seen}; }
  const ComfyKind* find(std::string_view) const { return nullptr; }
  void put(std::string_view kind, ComfyKind&& k) {
    files += Files(k);
    names.Add(kind);
    ++seen;
  }
};

// An entry's outputs, node id → output kind → raw list, counted as they are read.
struct ComfyOutputsCount {
  using mapped_type = ComfyKindsCount;
  std::int64_t files = 0;
  Names names;
  bool repeated = false;  // a kind came twice under one node
  std::size_t seen = 0;   // nodes and kinds read

  void clear() { *this = ComfyOutputsCount{.seen = seen}; }
  const ComfyKindsCount* find(std::string_view) const { return nullptr; }
  void put(std::string_view node, ComfyKindsCount&& kinds) {
    files += kinds.files;
    if (kinds.names.Repeated()) repeated = true;
    names.Add(node);
    seen += 1 + kinds.seen;
  }
  bool Repeated() { return repeated || names.Repeated(); }
};

std::int64_t CountOutputs(const ComfyOutputsCount& outputs) { return outputs.files; }

template <class O>
struct ComfyHistoryEntry {
  O Outputs;
  std::optional<ComfyStatus> Status;
};

template <class O>
void Bind(json::Fields& f, ComfyHistoryEntry<O>* r) {
  f.Add("outputs", &r->Outputs).Add("status", &r->Status);
}

std::optional<report::Timestamp> FinishedAt(const std::optional<ComfyStatus>& status) {
  if (!status) return std::nullopt;
  const ComfyMessages& m = status->Messages;
  return m.ended ? m.ended : m.latest;
}

// A finished job as it is kept until the newest are known.
struct Job {
  std::string id;
  std::optional<report::Timestamp> at;
  bool ok = false;
  std::int64_t outputs = 0;
};

// Adds the entry under id, with its status and number of output files, to
// jobs, which hold the newest first and at most as many as the report carries;
// an entry equal in time and id to one kept goes after it. An entry that would
// not be kept costs no record.
void Keep(std::vector<Job>& jobs, std::string_view id, const std::optional<ComfyStatus>& status,
          std::int64_t outputs) {
  const std::optional<report::Timestamp> at = FinishedAt(status);
  const auto pos = std::find_if(jobs.begin(), jobs.end(),
                                [&](const Job& j) { return NewerFirst(at, id, j.at, j.id); });
  if (pos == jobs.end() && jobs.size() == report::kMaxRecent) return;
  jobs.insert(pos, Job{std::string(id), at, status && status->StatusStr == "success", outputs});
  if (jobs.size() > report::kMaxRecent) jobs.pop_back();
}

std::vector<report::Finished> Records(std::vector<Job>&& jobs) {
  std::vector<report::Finished> out;
  out.reserve(jobs.size());
  for (Job& j : jobs) out.push_back({std::move(j.id), report::Time(j.at), j.ok, j.outputs});
  return out;
}

// The history as it is read: the newest finished jobs and the names seen.
class ComfyNewest {
 public:
  using mapped_type = ComfyHistoryEntry<ComfyOutputsCount>;

  // Room for the most entries a text of this length can hold: reserved, not
  // touched, so it costs no memory until used.
  explicit ComfyNewest(std::size_t text_bytes) { ids_.Reserve(text_bytes / kLeastEntryBytes); }

  void clear() {
    jobs_.clear();
    ids_.Clear();
    repeated_ = false;
  }
  const mapped_type* find(std::string_view) const { return nullptr; }
  void put(std::string_view id, mapped_type&& entry) {
    ids_.Add(id);
    if (entry.Outputs.Repeated()) repeated_ = true;
    names_ += 1 + entry.Outputs.seen;
    Keep(jobs_, id, entry.Status, CountOutputs(entry.Outputs));
  }

  // True when a job id, or a node or kind within one entry's outputs, came twice:
  // the repeat merges into the earlier value, which this read did not keep.
  bool Repeated() { return repeated_ || ids_.Repeated(); }
  // Every job id, node and kind read.
  std::size_t NamesRead() const { return names_; }
  std::vector<report::Finished> Take() { return Records(std::move(jobs_)); }

 private:
  std::vector<Job> jobs_;
  Names ids_;
  bool repeated_ = false;
  std::size_t names_ = 0;
};

// ---- a history that repeats names, read a second time -----------------------
// Every level keeps its names here, so that a repeat merges as it should: a job
// id read again decodes over its earlier entry, a node read again adds its kinds
// (null empties it), a kind read again replaces its files.

// A number by name, the one kind of map of every level: files by kind, files by
// node and kind, an entry's place by job id.
using ComfyNamed = std::map<std::string, std::int64_t>;

// One node's kinds, each with its files; null says the node itself was null.
struct ComfyKindsMerged {
  using mapped_type = ComfyKind;
  ComfyNamed files;
  bool null = false;

  void clear() {
    files.clear();
    null = true;
  }
  const ComfyKind* find(std::string_view) const { return nullptr; }  // a kind is read afresh
  void put(std::string_view kind, ComfyKind&& k) {
    files.insert_or_assign(std::string(kind), Files(k));
  }
};

// An entry's outputs: the files of every node's kinds, under the node's key and
// the kind, so that one node's kinds are neighbours. A node read again is
// applied over what it held.
class ComfyOutputsMerged {
 public:
  using mapped_type = ComfyKindsMerged;

  void clear() { files_.clear(); }
  const ComfyKindsMerged* find(std::string_view) const { return nullptr; }
  void put(std::string_view node, ComfyKindsMerged&& kinds) {
    const std::string key = Key(node);
    if (kinds.null) {
      auto it = files_.lower_bound(key);
      while (it != files_.end() && it->first.starts_with(key)) it = files_.erase(it);
    }
    for (const auto& [kind, n] : kinds.files) files_.insert_or_assign(key + kind, n);
  }
  std::int64_t Files() const {
    std::int64_t sum = 0;
    for (const auto& [name, n] : files_) sum += n;
    return sum;
  }

 private:
  // The node's length, a colon and the node: no node's key begins another's.
  static std::string Key(std::string_view node) {
    std::string key = std::to_string(node.size());
    key += ':';
    key += node;
    return key;
  }

  ComfyNamed files_;
};

// The whole history, an id read again decoding over its earlier entry (which
// the binding moves out and puts back).
class ComfyMerged {
 public:
  using mapped_type = ComfyHistoryEntry<ComfyOutputsMerged>;

  void clear() {
    place_.clear();
    entries_.clear();
  }
  mapped_type* find(std::string_view id) {
    const auto it = place_.find(std::string(id));
    return it == place_.end() ? nullptr : &entries_[static_cast<std::size_t>(it->second)];
  }
  void put(std::string_view id, mapped_type&& entry) {
    const auto [it, added] =
        place_.try_emplace(std::string(id), static_cast<std::int64_t>(entries_.size()));
    if (added) entries_.emplace_back();
    entries_[static_cast<std::size_t>(it->second)] = std::move(entry);
  }
  std::vector<report::Finished> Take() const {
    std::vector<Job> jobs;
    for (const auto& [id, place] : place_) {
      const mapped_type& entry = entries_[static_cast<std::size_t>(place)];
      Keep(jobs, id, entry.Status, entry.Outputs.Files());
    }
    return Records(std::move(jobs));
  }

 private:
  ComfyNamed place_;  // job id → its place in entries_
  std::vector<mapped_type> entries_;
};

// The history to its newest finished jobs, newest first, as many as the report
// carries. A history that repeats a name is read a second time keeping every
// entry, node and kind, so that the repeats merge as they should.
Error Finished(std::string_view body, const Context& ctx, std::vector<report::Finished>* out) {
  ComfyNewest newest(body.size());
  if (Error err = json::Unmarshal(body, &newest, ctx)) return err;
  if (!newest.Repeated()) {
    *out = newest.Take();
    return {};
  }
  if (newest.NamesRead() > kMaxMergedNames) {
    return Error("a history that repeats names has more than " + std::to_string(kMaxMergedNames));
  }
  ComfyMerged all;
  if (Error err = json::Unmarshal(body, &all, ctx)) return err;
  *out = all.Take();
  return {};
}

}  // namespace

report::Comfy Comfy::Read(const Context& parent) {
  // One deadline for all three requests; it goes with ctx when Read returns.
  const Context ctx = parent.WithTimeout(kAppLimit);

  report::Comfy out;
  out.Running.emplace();
  out.Recent.emplace();

  ComfyStats stats;
  if (Error err = GetInto(ctx, *Client, Base, "/system_stats", &stats)) {
    out.Error = Describe(err);
    Forget();
    return out;
  }
  ComfyQueue queue;
  if (Error err = GetInto(ctx, *Client, Base, "/queue", &queue)) {
    // The memory of seen jobs stays: a job running throughout keeps its time.
    out.Error = "queue: " + Describe(err);
    return out;
  }

  out.Reachable = true;
  out.Version = std::move(stats.System.Version);
  out.VRAMBytes = stats.Devices.cuda;
  out.Running = Running(queue.Running.ids);
  out.Pending = static_cast<std::int64_t>(queue.Pending.n);

  std::vector<report::Finished> recent;
  const std::string path = "/history?max_items=" + std::to_string(kHistoryItems);
  const auto history = [&recent](std::string_view text, const Context& c) {
    return Finished(text, c, &recent);
  };
  if (!GetDecoded(ctx, *Client, Base, path, history)) {
    out.Recent = std::move(recent);
  }
  return out;
}

bool Comfy::Answers(const Context& ctx) const {
  ComfyStats stats;
  if (GetInto(ctx, *Client, Base, "/system_stats", &stats)) return false;
  return PtrString(stats.System.Version).size() + stats.Devices.count > 0;
}

std::vector<report::Job> Comfy::Running(const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  const report::Timestamp at = CurrentTime();
  const bool looked_before = looked_;
  looked_ = true;
  if (!seen_) seen_.emplace();

  Seen look;
  std::vector<report::Job> jobs;
  for (const std::string& id : ids) {
    std::optional<report::Timestamp> started;
    if (auto it = seen_->find(id); it != seen_->end()) {
      started = it->second;
    } else if (looked_before) {
      started = at;
    }
    look[id] = started;
    jobs.push_back(report::Job{id, report::Time(started)});
  }
  seen_ = std::move(look);
  return jobs;
}

void Comfy::Forget() {
  MutexLock lock(mu_);
  looked_ = false;
  seen_.reset();
}

report::Timestamp Comfy::CurrentTime() const {
  return std::chrono::floor<std::chrono::microseconds>(clock->WallNow());
}

}  // namespace velmora::collect
