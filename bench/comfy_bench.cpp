// What the readers cost on the largest answers they accept, through their own
// path (GetJson, the streaming binding, the newest finished jobs): the time of a
// read, and the peak of resident memory over what was resident before it, for
// a real-shaped 16 MiB ComfyUI history and for answers of two million tiny
// values; and how soon a read returns once its context is cancelled in the
// middle of a 16 MiB answer. The answers come from an in-process client that
// copies each body as a real client reads it into memory, so the figures hold
// no network time, and one body's worth of the peak is that copy.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "collect/comfy.h"
#include "collect/ollama.h"
#include "collect/probe.h"
#include "peaks.h"

namespace velmora::collect {
namespace {

using bench::Repeat;
using bench::ResetPeak;
using bench::StatusKiB;

constexpr std::size_t kCap = 16 * 1024 * 1024;

// One finished job in the shape ComfyUI writes, with a prompt graph of some size.
// @ID@, @N@ and @MS@ stand for the job's id, queue number and time.
constexpr std::string_view kEntry = R"("@ID@":{"prompt":[@N@,"@ID@",{@NODES@},
{"client_id":"0b7e1f9c2d3a4b5c8d9e0f1a2b3c4d5e"},["9"]],
"outputs":{"9":{"images":[{"filename":"ComfyUI_00001_.png","subfolder":"","type":"output"},
{"filename":"ComfyUI_00002_.png","subfolder":"","type":"output"}]}},
"status":{"status_str":"success","completed":true,"messages":[
["execution_start",{"prompt_id":"@ID@","timestamp":@MS@}],
["execution_cached",{"nodes":["4","5"],"prompt_id":"@ID@","timestamp":@MS@}],
["execution_success",{"prompt_id":"@ID@","timestamp":@MS@.5}]]},
"meta":{"9":{"node_id":"9","display_node":"9","parent_node":null,"real_node_id":"9"}}})";

constexpr std::string_view kNode = R"("@K@":{"inputs":{"seed":156680208700286,"steps":20,"cfg":8,
"sampler_name":"euler","scheduler":"normal","denoise":1,"model":["4",0],
"text":"beautiful scenery nature glass bottle landscape, purple galaxy bottle"},
"class_type":"KSampler","_meta":{"title":"KSampler"}})";

std::string ReplaceAll(std::string_view in, std::string_view from, const std::string& to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = in.find(from, at);
    out.append(in.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out += to;
    at = hit + from.size();
  }
}

std::string HistoryEntry(std::size_t n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
  std::string nodes;
  for (int k = 1; k <= 12; ++k) {
    if (k > 1) nodes += ',';
    nodes += ReplaceAll(kNode, "@K@", std::to_string(k));
  }
  std::string e = ReplaceAll(kEntry, "@NODES@", nodes);
  e = ReplaceAll(e, "@ID@", id);
  e = ReplaceAll(e, "@N@", std::to_string(n));
  return ReplaceAll(e, "@MS@", std::to_string(1700000000000 + n * 1000));
}

// A history answer just under the cap, padded with white space to exactly 16 MiB;
// extra, when given, is one more entry at the end.
std::string HugeHistory(std::size_t* entries, std::string_view extra = {}) {
  std::string body = "{";
  std::size_t n = 0;
  for (;;) {
    std::string e = HistoryEntry(n);
    if (body.size() + e.size() + extra.size() + 3 > kCap) break;
    if (n > 0) body += ',';
    body += e;
    ++n;
  }
  if (!extra.empty()) {
    body += ',';
    body += extra;
  }
  body += '}';
  body.append(kCap - body.size(), ' ');
  *entries = n;
  return body;
}

// Answers from memory: each body is copied for each request, as a real client
// reads it into memory. on_body runs when a body has been handed over.
class CannedClient final : public http::Client {
 public:
  void Serve(std::string path, std::string body) { bodies_[std::move(path)] = std::move(body); }
  std::function<void(std::string_view path)> on_body;

  Result<http::Response> Do(const Context&, const http::Request& req) override {
    const std::size_t path_at = req.url.find('/', req.url.find("//") + 2);
    const std::string path = req.url.substr(path_at);
    http::Response r;
    auto it = bodies_.find(path);
    if (it == bodies_.end()) {
      r.status = 404;
      return r;
    }
    r.status = 200;
    r.body = it->second;
    if (on_body) on_body(path);
    return r;
  }

 private:
  std::map<std::string, std::string> bodies_;
};

constexpr std::string_view kStats =
    R"({"system":{"comfyui_version":"0.3.10"},"devices":[{"type":"cuda","torch_vram_total":24000000000}]})";
constexpr std::string_view kHistoryPath = "/history?max_items=8";

std::shared_ptr<CannedClient> ComfyServer(std::string queue, std::string history) {
  auto c = std::make_shared<CannedClient>();
  c->Serve("/system_stats", std::string(kStats));
  c->Serve("/queue", std::move(queue));
  c->Serve(std::string(kHistoryPath), std::move(history));
  return c;
}

std::shared_ptr<CannedClient> OllamaServer(std::string ps, std::string tags) {
  auto c = std::make_shared<CannedClient>();
  c->Serve("/api/version", R"({"version":"0.5.7"})");
  c->Serve("/api/ps", std::move(ps));
  c->Serve("/api/tags", std::move(tags));
  return c;
}

// Two million values exactly, the most an answer may hold: the root, the list
// (and the entry that holds the zeros) count too.
std::string TwoMillionModels() { return Repeat(R"({"models":[)", "{}", 2'000'000 - 2, "]}"); }

std::string TwoMillionQueueValues() {
  return Repeat(R"({"queue_running":[[)", "0", 2'000'000 - 4, R"(]],"queue_pending":[]})");
}

// As many tiny entries as a 16 MiB history holds (about 1.4 million): the
// most entries a history can have, each a name and a value.
std::string TinyHistoryEntries() {
  std::string s = "{";
  for (std::size_t i = 0;; ++i) {
    std::string e = '"' + std::to_string(i) + R"(":{})";
    if (s.size() + e.size() + 2 > kCap) break;
    if (i > 0) s += ',';
    s += e;
  }
  s += '}';
  return s;
}

// Runs read once per iteration; the counters give the peak over idle, in MiB
// and per byte of the largest body read.
template <class F>
void Measure(benchmark::State& state, std::size_t body_bytes, F read) {
  // What the allocator keeps from earlier benchmarks would hide this one's peak.
  malloc_trim(0);
  ResetPeak();
  const long idle = StatusKiB("VmRSS:");
  for (auto _ : state) read();
  const long peak = StatusKiB("VmHWM:");
  const double over = static_cast<double>(peak - idle) * 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body_bytes));
  state.counters["body_MiB"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
  state.counters["peak_over_idle_MiB"] = over / (1024.0 * 1024.0);
  state.counters["peak_over_idle_per_body"] = over / static_cast<double>(body_bytes);
}

void BM_ComfyHistory16MiB(benchmark::State& state) {
  std::size_t entries = 0;
  auto client = ComfyServer(R"({"queue_running":[],"queue_pending":[]})", HugeHistory(&entries));
  Comfy reader("http://127.0.0.1:8188", client);
  std::size_t recent = 0;
  Measure(state, kCap, [&] {
    report::Comfy got = reader.Read(Context());
    recent = got.Recent ? got.Recent->size() : 0;
    benchmark::DoNotOptimize(got);
  });
  if (recent != 10) state.SkipWithError("the history did not decode");
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ComfyHistory16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same history with its first job id once more at the end: a repeat merges
// into the earlier entry, so the history is read a second time keeping them all.
void BM_ComfyHistoryRepeatedId(benchmark::State& state) {
  std::size_t entries = 0;
  std::string history = HugeHistory(&entries, HistoryEntry(0));
  auto client = ComfyServer(R"({"queue_running":[],"queue_pending":[]})", history);
  Comfy reader("http://127.0.0.1:8188", client);
  std::size_t recent = 0;
  Measure(state, history.size(), [&] {
    report::Comfy got = reader.Read(Context());
    recent = got.Recent ? got.Recent->size() : 0;
    benchmark::DoNotOptimize(got);
  });
  if (recent != 10) state.SkipWithError("the history did not decode");
}
BENCHMARK(BM_ComfyHistoryRepeatedId)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ComfyTinyHistoryEntries(benchmark::State& state) {
  std::string history = TinyHistoryEntries();
  const std::size_t bytes = history.size();
  auto client = ComfyServer(R"({"queue_running":[],"queue_pending":[]})", std::move(history));
  Comfy reader("http://127.0.0.1:8188", client);
  std::size_t recent = 0;
  Measure(state, bytes, [&] {
    report::Comfy got = reader.Read(Context());
    recent = got.Recent ? got.Recent->size() : 0;
    benchmark::DoNotOptimize(got);
  });
  if (recent != 10) state.SkipWithError("the history did not decode");
}
BENCHMARK(BM_ComfyTinyHistoryEntries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ComfyTwoMillionQueueValues(benchmark::State& state) {
  std::string queue = TwoMillionQueueValues();
  const std::size_t bytes = queue.size();
  auto client = ComfyServer(std::move(queue), "{}");
  Comfy reader("http://127.0.0.1:8188", client);
  bool reachable = false;
  Measure(state, bytes, [&] {
    report::Comfy got = reader.Read(Context());
    reachable = got.Reachable;
    benchmark::DoNotOptimize(got);
  });
  if (!reachable) state.SkipWithError("the queue did not decode");
}
BENCHMARK(BM_ComfyTwoMillionQueueValues)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OllamaTwoMillionLoadedModels(benchmark::State& state) {
  std::string ps = TwoMillionModels();
  const std::size_t bytes = ps.size();
  Ollama reader{"http://127.0.0.1:11434", OllamaServer(std::move(ps), R"({"models":[]})")};
  std::size_t loaded = 0;
  Measure(state, bytes, [&] {
    report::Ollama got = reader.Read(Context());
    loaded = got.Loaded ? got.Loaded->size() : 0;
    benchmark::DoNotOptimize(got);
  });
  if (loaded != 32) state.SkipWithError("the models did not decode");
}
BENCHMARK(BM_OllamaTwoMillionLoadedModels)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OllamaTwoMillionInstalledModels(benchmark::State& state) {
  std::string tags = TwoMillionModels();
  const std::size_t bytes = tags.size();
  Ollama reader{"http://127.0.0.1:11434", OllamaServer(R"({"models":[]})", std::move(tags))};
  std::int64_t installed = 0;
  Measure(state, bytes, [&] {
    report::Ollama got = reader.Read(Context());
    installed = got.Installed.value_or(0);
    benchmark::DoNotOptimize(got);
  });
  if (installed != 2'000'000 - 2) state.SkipWithError("the models did not decode");
}
BENCHMARK(BM_OllamaTwoMillionInstalledModels)->Unit(benchmark::kMillisecond)->Iterations(5);

// The time from cancelling a read's context, as a stop does, to the read's
// return, when the cancel comes as the 16 MiB history has just been handed over.
void BM_CancelDuringHistoryParse(benchmark::State& state) {
  std::size_t entries = 0;
  auto client = ComfyServer(R"({"queue_running":[],"queue_pending":[]})", HugeHistory(&entries));
  Comfy reader("http://127.0.0.1:8188", client);
  double worst_ms = 0;
  for (auto _ : state) {
    const Context ctx = Context().WithCancel();
    std::chrono::steady_clock::time_point cancelled;
    client->on_body = [&](std::string_view path) {
      if (path != kHistoryPath) return;
      cancelled = std::chrono::steady_clock::now();
      ctx.Cancel();
    };
    report::Comfy got = reader.Read(ctx);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - cancelled;
    state.SetIterationTime(took.count() / 1000.0);
    worst_ms = std::max(worst_ms, took.count());
    if (got.Recent && !got.Recent->empty()) state.SkipWithError("the cancelled read went on");
  }
  client->on_body = nullptr;
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_CancelDuringHistoryParse)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace velmora::collect

BENCHMARK_MAIN();
