// The largest report the agent can send, bounded and written: its size must stay
// well inside the 65,536 bytes the dashboard client accepts.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>

#include "json/json.h"
#include "report/report.h"

namespace velmora::report {
namespace {

constexpr std::size_t kSizeLimit = 53000;

// Texts of '<', which the writer escapes in six bytes, longer than any limit so
// that Bound has to cut every one of them.
std::string Long(std::size_t limit) { return std::string(limit + 7, '<'); }

// Of the candidates inside [lo, hi], the one with the longest written form.
double Longest(double lo, double hi) {
  const double tiny = std::nextafter(1e-6, 1.0);  // 0.0000010000000000000002
  double best = lo;
  std::size_t best_len = 0;
  for (double v : {tiny, -tiny, 1.2345678901234567e-300, -1.2345678901234567e-300,
                   2.2250738585072014e-308, -2.2250738585072014e-308, 99.99999999999999,
                   -49.99999999999999, 149.99999999999997, 4999.999999999999, lo, hi}) {
    if (!(v >= lo && v <= hi)) continue;
    std::string s;
    json::AppendNumber(s, v);
    if (s.size() > best_len) {
      best = v;
      best_len = s.size();
    }
  }
  return best;
}

constexpr std::uint64_t kBytes = 9007199254740992ULL;  // 2^53, sixteen digits
constexpr std::int64_t kCount = std::numeric_limits<std::int64_t>::max();
const char* const kTime = "2024-06-04T14:38:31.837-07:00";

// Every text past its limit, every list over-full, every number at its longest.
Report WorstCase() {
  const double pct = Longest(0, 100), temp = Longest(-50, 150), watts = Longest(0, 5000);
  Report r;
  r.V = std::numeric_limits<std::int64_t>::min();
  r.State = State::kSleeping;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Agent.Version = Long(40);
  r.Host = {.Hostname = Long(64),
            .OS = Long(80),
            .CPUModel = Long(80),
            .CPUPercent = pct,
            .MemUsedBytes = kBytes,
            .MemTotalBytes = kBytes,
            .UptimeSeconds = kBytes};
  r.GPUs.emplace();
  for (int i = 0; i < 12; ++i) {
    r.GPUs->push_back({.Index = 10 + i % 6,
                       .Name = Long(80),
                       .Driver = Long(40),
                       .LoadPercent = pct,
                       .MemUsedBytes = kBytes,
                       .MemTotalBytes = kBytes,
                       .TemperatureC = temp,
                       .PowerWatts = watts,
                       .PowerLimitWatts = watts,
                       .FanPercent = pct});
  }
  r.Ollama = report::Ollama{.Reachable = false,
                            .Error = Long(200),
                            .Version = Long(40),
                            .Loaded = std::vector<Model>(),
                            .Installed = kCount};
  r.Ollama->Loaded->assign(40, {.Name = Long(120),
                                .SizeBytes = kBytes,
                                .VRAMBytes = kBytes,
                                .ExpiresAt = kTime,
                                .ContextLength = kCount});
  r.Comfy = report::Comfy{.Reachable = false,
                          .Error = Long(200),
                          .Version = Long(40),
                          .VRAMBytes = kBytes,
                          .Running = std::vector<Job>(),
                          .Pending = kCount,
                          .Recent = std::vector<Finished>()};
  r.Comfy->Running->assign(20, {.ID = Long(64), .StartedAt = kTime});
  r.Comfy->Recent->assign(12,
                          {.ID = Long(64), .FinishedAt = kTime, .OK = false, .Outputs = kCount});
  return r;
}

std::size_t WrittenSize() {
  Report r = WorstCase();
  r.Bound();
  return ToJSON(r).size();
}

void BM_Copy(benchmark::State& state) {
  const Report worst = WorstCase();
  for (auto _ : state) {
    Report r = worst;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Copy);

// What the collector does to every report; includes the copy above.
void BM_BoundAndToJSON(benchmark::State& state) {
  const Report worst = WorstCase();
  std::size_t size = 0;
  for (auto _ : state) {
    Report r = worst;
    r.Bound();
    std::string json = ToJSON(r);
    size = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BoundAndToJSON);

void BM_ToJSON(benchmark::State& state) {
  Report r = WorstCase();
  r.Bound();
  for (auto _ : state) {
    std::string json = ToJSON(r);
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(ToJSON(r).size());
}
BENCHMARK(BM_ToJSON);

// Bound of a report already bounded: the fixed point costs one pass and no cut.
void BM_BoundBounded(benchmark::State& state) {
  Report r = WorstCase();
  r.Bound();
  for (auto _ : state) {
    r.Bound();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BoundBounded);

}  // namespace
}  // namespace velmora::report

int main(int argc, char** argv) {
  const std::size_t size = velmora::report::WrittenSize();
  std::printf("worst-case bounded report: %zu bytes (limit %zu)\n", size,
              velmora::report::kSizeLimit);
  if (size >= velmora::report::kSizeLimit) {
    std::fprintf(stderr, "error: the worst-case report is not under %zu bytes\n",
                 velmora::report::kSizeLimit);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
