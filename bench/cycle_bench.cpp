// The CPU time of one report cycle of the agent: collect (host, GPUs, and Ollama
// and ComfyUI over loopback), bound, write and post to a dashboard on loopback,
// that is one Agent::Send. The fake servers run in a child process, so that the
// process CPU time measured here is the agent's alone (all its threads: the
// Ollama task, the HTTP clients' own threads).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/version.h"
#include "config/config.h"
#include "dashboard/client.h"
#include "fakes/http_server.h"
#include "local_fakes.h"
#include "main/run.h"
#include "report/report.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

struct Ports {
  std::uint16_t dashboard = 0, ollama = 0, comfy = 0;
};

// The three fake servers in a child process, until the parent closes its end of
// the pipe (or dies).
class FakeProcess {
 public:
  FakeProcess() {
    int ports[2], hold[2];
    if (pipe(ports) != 0 || pipe(hold) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(ports[0]);
      close(hold[1]);
      {
        fakes::HttpServer dash, ollama, comfy;
        dash.Route("/api/agents/report", [](const fakes::Recorded&) {
          return JsonReply(R"({"ok":true,"intervalSeconds":7})");
        });
        ServeOllama(ollama);
        ServeComfy(comfy);
        for (auto* s : {&dash, &ollama, &comfy}) s->StopRecording();
        Ports p{dash.Port(), ollama.Port(), comfy.Port()};
        if (write(ports[1], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(ports[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (read(ports[0], &ports_, sizeof ports_) != static_cast<ssize_t>(sizeof ports_)) std::abort();
    close(ports[0]);
  }
  ~FakeProcess() {
    close(hold_);
    waitpid(pid_, nullptr, 0);
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  const Ports& ports() const { return ports_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  Ports ports_;
};

const FakeProcess* g_fakes = nullptr;

std::string Loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

class Quiet : public logx::Logger {
 public:
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
};

// The agent as the run command assembles it, reporting to the fakes.
struct Rig {
  explicit Rig(bool apps) {
    const Ports& p = g_fakes->ports();
    config::Config settings{.Dashboard = Loopback(p.dashboard),
                            .Token = "bench-token",
                            .Name = "bench",
                            .Ollama = apps ? Loopback(p.ollama) : "",
                            .Comfy = apps ? Loopback(p.comfy) : ""};
    readers = cli::collector(settings);
    agent.Collector = readers.collector;
    agent.Client = dashboard::Client::New(settings.Dashboard, kVersion);
    agent.Token = settings.Token;
    agent.Log = std::make_shared<Quiet>();
  }
  ~Rig() { readers.closeGPUs(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  cli::Readers readers;
  agent::Agent agent;
};

void Cycle(benchmark::State& state, bool apps) {
  Rig rig(apps);
  if (rig.agent.Send(Context()) != 7s) {  // the connections are made here
    state.SkipWithError("the fake dashboard didn't take the first report");
    return;
  }
  for (auto _ : state) {
    if (rig.agent.Send(Context()) != 7s) {
      state.SkipWithError("a report didn't get through");
      break;
    }
  }
  auto r = rig.agent.Collector->Collect(Context(), report::State::kRunning);
  state.counters["report_bytes"] = static_cast<double>(report::ToJSON(r).size());
}

// One Agent::Send with both applications watched.
void BM_ReportCycle(benchmark::State& state) { Cycle(state, true); }
BENCHMARK(BM_ReportCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same with both applications off: host and GPUs only.
void BM_ReportCycleNoApps(benchmark::State& state) { Cycle(state, false); }
BENCHMARK(BM_ReportCycleNoApps)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Collect and bound alone, both applications watched: the cycle without writing
// and posting.
void BM_Collect(benchmark::State& state) {
  Rig rig(true);
  (void)rig.agent.Collector->Collect(Context(), report::State::kRunning);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.agent.Collector->Collect(Context(), report::State::kRunning));
  }
}
BENCHMARK(BM_Collect)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  // Before any thread starts, so the child forks a single-threaded process.
  velmora::bench::FakeProcess fakes;
  velmora::bench::g_fakes = &fakes;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
