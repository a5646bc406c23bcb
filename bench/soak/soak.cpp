// The report cycle of a running agent, many times back to back, against local
// fakes of the dashboard, Ollama and ComfyUI: shows whether memory or handles
// grow with the number of reports. The readers are built as the run command
// builds them; each cycle is one Agent::Send (collect, bound, write, post).
//
//   soak [cycles]      at least 1001; default 10000, of which the first 1000 warm up
//
// Exit status 1 when a cycle failed or a report came without both applications.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/version.h"
#include "config/config.h"
#include "dashboard/client.h"
#include "fakes/http_server.h"
#include "local_fakes.h"
#include "logx/logger.h"
#include "main/run.h"
#include "usage.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr long kWarmUp = 1000;
constexpr long kDefaultCycles = 10000;
// The dashboard names an interval that no failure gives as its delay, so every
// delay of 7 s is a report that got through.
constexpr auto kInterval = 7s;

// Counts what the loop would tell the operator, and keeps the last warning.
class CountingLog : public logx::Logger {
 public:
  void Error(std::string_view m) override { last_ = m, ++lines_; }
  void Info(std::string_view m) override { last_ = m, ++lines_; }
  void Warning(std::string_view m) override { last_ = m, ++lines_; }
  long Lines() const { return lines_; }
  const std::string& Last() const { return last_; }

 private:
  long lines_ = 0;
  std::string last_;
};

void Row(const char* what, const Usage& u) {
  std::printf("%-16s %12.1f MiB %12lld\n", what, static_cast<double>(u.resident_bytes) / 1048576.0,
              static_cast<long long>(u.handles));
}

int Soak(long cycles) {
  fakes::HttpServer dash, ollama, comfy;
  std::atomic<long> complete{0};  // reports that carried both applications, read
  dash.Route("/api/agents/report", [&complete](const fakes::Recorded& r) {
    if (r.body.find(R"("ollama":{"reachable":true,)") != std::string::npos &&
        r.body.find(R"("comfy":{"reachable":true,)") != std::string::npos) {
      ++complete;
    }
    return JsonReply(R"({"ok":true,"intervalSeconds":7})");
  });
  ServeOllama(ollama);
  ServeComfy(comfy);
  for (auto* s : {&dash, &ollama, &comfy}) s->StopRecording();

  config::Config settings{.Dashboard = dash.Base(),
                          .Token = "soak-token",
                          .Name = "soak",
                          .Ollama = ollama.Base(),
                          .Comfy = comfy.Base()};
  cli::Readers readers = cli::Collector(settings);
  auto log = std::make_shared<CountingLog>();
  agent::Agent a;
  a.Collector = readers.collector;
  a.Client = dashboard::Client::New(settings.Dashboard, kVersion);
  a.Token = settings.Token;
  a.Log = log;

  std::printf("soak: %ld report cycles against local fakes of the dashboard, Ollama and ComfyUI\n",
              cycles);
  std::printf("%-16s %16s %12s\n", "", "resident memory", std::string(HandlesName()).c_str());
  Usage start = Measure();
  Row("start", start);

  long failed = 0;
  Usage warm;
  auto began = std::chrono::steady_clock::now();
  auto warm_at = began;
  for (long i = 1; i <= cycles; ++i) {
    if (a.Send(Context()) != kInterval) ++failed;
    if (i == kWarmUp) {
      warm_at = std::chrono::steady_clock::now();
      warm = Measure();
      Row("after 1000", warm);
    }
  }
  auto ended = std::chrono::steady_clock::now();
  Usage end = Measure();
  std::string at_end = "end (";
  at_end += std::to_string(cycles);
  at_end += ")";
  Row(at_end.c_str(), end);
  readers.close_gpus();

  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  double after_warm = seconds(ended - warm_at);
  std::printf("%ld cycles in %.1f s, %.2f ms a cycle after the warm-up\n", cycles,
              seconds(ended - began), 1000.0 * after_warm / static_cast<double>(cycles - kWarmUp));
  std::printf(
      "growth after the warm-up: %+.1f KiB, %+lld %s\n",
      (static_cast<double>(end.resident_bytes) - static_cast<double>(warm.resident_bytes)) / 1024.0,
      static_cast<long long>(end.handles - warm.handles), std::string(HandlesName()).c_str());
  std::printf("%ld failed cycles, %ld reports with both applications read, %ld log lines\n", failed,
              complete.load(), log->Lines());
  std::printf("connections opened: dashboard %d, Ollama %d, ComfyUI %d\n", dash.Connections(),
              ollama.Connections(), comfy.Connections());
  if (log->Lines() > 0) std::printf("last log line: %s\n", log->Last().c_str());
  return failed == 0 && complete.load() == cycles ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  long cycles = velmora::bench::kDefaultCycles;
  if (argc > 1) {
    char* end = nullptr;
    cycles = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || cycles <= velmora::bench::kWarmUp) {
      std::fprintf(stderr, "usage: soak [cycles, more than %ld]\n", velmora::bench::kWarmUp);
      return 2;
    }
  }
  return velmora::bench::Soak(cycles);
}
