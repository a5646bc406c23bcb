// The CPU time of one report cycle of the agent: collect (host, GPUs, and Ollama
// and ComfyUI over loopback), bound, write and post to a dashboard on loopback,
// that is one Agent::Send. The fake servers run in a child process, so that the
// process CPU time measured here is the agent's alone (all its threads: the
// Ollama task, the HTTP clients' own threads). BM_LoopCycle runs the real loop,
// Agent::Run, on a clock a thousand times faster than real time, and counts the
// threads it starts per cycle and those alive while it is idle.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/version.h"
#include "config/config.h"
#include "dashboard/client.h"
#include "fakes/http_server.h"
#include "local_fakes.h"
#include "main/run.h"
#include "report/report.h"

namespace {
std::atomic<long> g_threads_started{0};
}  // namespace

// Every thread of the process starts here (std::thread, libcurl, the C library),
// so counting here counts them all.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_threads_started.fetch_add(1);
  return real(thread, attr, start, arg);
}

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

// The threads of this process alive now.
long ThreadsAlive() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Time running `scale` times faster than the steady clock, until Pause stops it.
class FastClock final : public Clock {
 public:
  explicit FastClock(int scale) : scale_(scale), origin_(std::chrono::steady_clock::now()) {}

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return Scaled();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(MutexLock& lock, CondVar& cv, time_point until) const override {
    bool paused;
    {
      std::lock_guard own(mu_);
      paused = paused_.has_value();
    }
    if (paused) {
      cv.wait_for(lock, 1ms);
    } else {
      cv.wait_until(lock, origin_ + (until - origin_) / scale_);
    }
    return Now() >= until;
  }
  void Sleep(duration d) const override { std::this_thread::sleep_for(d / scale_); }
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = Scaled();
  }

 private:
  time_point Scaled() const {
    if (paused_) return *paused_;
    return origin_ + (std::chrono::steady_clock::now() - origin_) * scale_;
  }
  const int scale_;
  const time_point origin_;
  mutable std::mutex mu_;
  std::optional<time_point> paused_;
};

// Lets a benchmark wait for each report that went through.
class CountingTransport final : public http::Client {
 public:
  explicit CountingTransport(std::unique_ptr<http::Client> inner) : inner_(std::move(inner)) {}
  Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    auto r = inner_->Do(ctx, req);
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    cv_.notify_all();
    return r;
  }
  void AwaitMore(long seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ > seen; });
  }
  long Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::unique_ptr<http::Client> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;
};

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

  const Ports& ServerPorts() const { return ports_; }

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
    const Ports& p = g_fakes->ServerPorts();
    config::Config settings{.Dashboard = Loopback(p.dashboard),
                            .Token = "bench-token",
                            .Name = "bench",
                            .Ollama = apps ? Loopback(p.ollama) : "",
                            .Comfy = apps ? Loopback(p.comfy) : ""};
    readers = cli::Collector(settings);
    agent.Collector = readers.collector;
    agent.Client = dashboard::Client::New(settings.Dashboard, kVersion);
    agent.Token = settings.Token;
    agent.Log = std::make_shared<Quiet>();
  }
  ~Rig() { readers.close_gpus(); }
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

// The real loop, Agent::Run, with both applications watched: a cycle is one report
// that went through. The dashboard's 7 s are 7 ms here.
void BM_LoopCycle(benchmark::State& state) {
  Rig rig(true);
  FastClock clock(1000);
  http::Settings settings;  // what the dashboard client uses
  auto counting = std::make_unique<CountingTransport>(http::NewPlatformClient(settings));
  CountingTransport* reports = counting.get();
  rig.agent.Client =
      dashboard::Client::New(rig.agent.Client->Base(), kVersion, std::move(counting));
  rig.agent.clock = &clock;
  agent::EventQueue events(1);
  std::jthread loop([&] { rig.agent.Run(Context(), events); });
  reports->AwaitMore(1);  // connections and the worker are made in the first cycle

  const long started = g_threads_started.load();
  long seen = reports->Done();
  for (auto _ : state) {
    reports->AwaitMore(seen);
    ++seen;
  }
  const long per_run = g_threads_started.load() - started;
  clock.Pause();
  std::this_thread::sleep_for(50ms);  // whatever runs at the end of a cycle has ended
  state.counters["threads_idle"] = static_cast<double>(ThreadsAlive());
  state.counters["threads_started_per_cycle"] =
      static_cast<double>(per_run) / static_cast<double>(state.iterations());
  (void)events.PutUntil(agent::Event::kStop, SystemClock().Now() + 1min);
}
BENCHMARK(BM_LoopCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond)->UseRealTime();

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
