#include <chrono>
#include <thread>

#include "agent/agent.h"

namespace velmora::agent {

report::Report Collector::Collect(const Context& ctx, report::State state) const {
  report::Report r;
  r.V = 1;
  r.State = state;
  r.Agent.Version = Version;
  if (Host) r.Host = Host->Read();
  r.GPUs = GPUs ? GPUs->Read() : std::vector<report::GPU>{};

  if (state == report::State::kRunning) {
    // The two servers are asked at the same time; each reader bounds itself.
    std::thread ollama;
    if (Ollama) {
      ollama = std::thread([&] { r.Ollama = Ollama->Read(ctx); });
    }
    if (Comfy) r.Comfy = Comfy->Read(ctx);
    if (ollama.joinable()) ollama.join();
  }

  auto now = Now ? Now()
                 : std::chrono::time_point_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now());
  r.SentAt = report::Time(now).value_or("");
  r.Bound();
  return r;
}

}  // namespace velmora::agent
