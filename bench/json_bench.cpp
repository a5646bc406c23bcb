// What the JSON reader costs in time and memory on the largest answers the agent
// accepts (16 MiB) when they are made of tiny values, and on the largest text it
// accepts of them, decoded by bindings that keep one member or only count.
// The peak is the process's high-water mark of resident memory, reset before
// each benchmark, so one run gives the figure of each.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "json/json.h"
#include "peaks.h"

namespace velmora::json {
namespace {

using bench::Repeat;
using bench::ResetPeak;
using bench::StatusKiB;

constexpr std::size_t kAnswerCap = 16 * 1024 * 1024;

// As many elements as fit a 16 MiB answer.
std::string Junk(std::string_view head, std::string_view element, std::string_view tail) {
  const std::size_t count = (kAnswerCap - head.size() - tail.size() + 1) / (element.size() + 1);
  return Repeat(head, element, count, tail);
}

struct Version {
  std::string version;
};

void Bind(Fields& f, Version* v) { f.Add("version", &v->version); }

// Decodes text into a fresh T each time; "read" says whether that succeeded (an
// answer past the limits of json/sax.h is refused where it passes them).
template <class T>
void Run(benchmark::State& state, const std::string& text) {
  ResetPeak();
  const long base = StatusKiB("VmRSS:");
  bool ok = false;
  for (auto _ : state) {
    T v;
    ok = !Unmarshal(text, &v);
    benchmark::DoNotOptimize(v);
  }
  const long peak = StatusKiB("VmHWM:");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["read"] = ok ? 1 : 0;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - base) / 1024.0;
}

// 8 million values: refused after two million.
void BM_ZerosUnderAKey(benchmark::State& state) {
  Run<Version>(state, Junk(R"({"version":"x","junk":[)", "0", "]}"));
}
BENCHMARK(BM_ZerosUnderAKey)->Unit(benchmark::kMillisecond)->Iterations(5);

// 5.6 million values: refused after two million.
void BM_EmptyArrays(benchmark::State& state) { Run<Count>(state, Junk("[", "[]", "]")); }
BENCHMARK(BM_EmptyArrays)->Unit(benchmark::kMillisecond)->Iterations(5);

// The most values a text may hold, in one array and in one object.
void BM_FullArray(benchmark::State& state) { Run<Count>(state, Repeat("[", "0", 1'999'999, "]")); }
BENCHMARK(BM_FullArray)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullObject(benchmark::State& state) {
  Run<Version>(state, Repeat("{", R"("k":0)", 1'999'999, "}"));
}
BENCHMARK(BM_FullObject)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmora::json

BENCHMARK_MAIN();
