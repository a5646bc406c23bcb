// How long a ComfyUI history answer of the largest accepted size takes to decode,
// and how much memory that needs, through the reader's own path (getJSON, the
// record binding, the sort of finished jobs). The answers come from an in-process
// client, so the figures hold no network time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "collect/comfy.h"
#include "collect/probe.h"

namespace velmora::collect {
namespace {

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

// A history answer just under the cap, padded with white space to exactly 16 MiB.
std::string HugeHistory(std::size_t* entries) {
  std::string body = "{";
  std::size_t n = 0;
  for (;;) {
    std::string e = HistoryEntry(n);
    if (body.size() + e.size() + 2 > kCap) break;
    if (n > 0) body += ',';
    body += e;
    ++n;
  }
  body += '}';
  body.append(kCap - body.size(), ' ');
  *entries = n;
  return body;
}

// Answers the three ComfyUI paths from memory.
class CannedClient final : public http::Client {
 public:
  explicit CannedClient(std::string history) : history_(std::move(history)) {}
  Result<http::Response> Do(const Context&, const http::Request& req) override {
    http::Response r;
    r.status = 200;
    if (req.url.ends_with("/system_stats")) {
      r.body =
          R"({"system":{"comfyui_version":"0.3.10"},"devices":[{"type":"cuda","torch_vram_total":24000000000}]})";
    } else if (req.url.ends_with("/queue")) {
      r.body = R"({"queue_running":[],"queue_pending":[]})";
    } else {
      r.body = history_;
    }
    return r;
  }

 private:
  std::string history_;
};

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

void BM_ComfyHistory16MiB(benchmark::State& state) {
  std::size_t entries = 0;
  auto client = std::make_shared<CannedClient>(HugeHistory(&entries));
  Comfy reader("http://127.0.0.1:8188", client);
  const long before = MaxRssKiB();
  std::size_t recent = 0;
  for (auto _ : state) {
    report::Comfy got = reader.Read(Context());
    recent = got.Recent ? got.Recent->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  const long after = MaxRssKiB();
  if (recent != entries) state.SkipWithError("the history did not decode whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kCap));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_peak_MiB"] = static_cast<double>(after) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(after - before) / 1024.0;
}
BENCHMARK(BM_ComfyHistory16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmora::collect

BENCHMARK_MAIN();
