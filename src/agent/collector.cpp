/*
 * Builds one report from whichever readers are set; a sleeping or stopping report skips the two
 * applications, so its short limit isn't spent on them.
 */
#include <chrono>

#include "agent/agent.h"

namespace velmora::agent {

report::Report Collector::Collect(const Context& ctx, report::State state) const {
  report::Report r;
  r.V = 1;
  r.State = state;
  r.Agent.Version = Version;
  if (Host) r.Host = Host->Read();
  r.GPUs = GPUs ? GPUs->Read() : std::vector<report::GPU>{};

  if (state == report::State::kRunning && (Ollama || Comfy)) {
    // The two servers are asked at the same time, under one bound.
    Context apps = ctx.WithTimeout(AppLimit);
    auto ollama = [&] {
      if (Ollama) r.Ollama = Ollama->Read(apps);
    };
    auto comfy = [&] {
      if (Comfy) r.Comfy = Comfy->Read(apps);
    };
    if (Ollama && Comfy) {
      // Both returns only after the two lambdas have run, so their references to r and apps stay
      // valid.
      worker_->Both(ollama, comfy);
    } else {
      ollama();
      comfy();
    }
    apps.Cancel();
  }

  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(clock->WallNow());
  // A time that can't be formatted leaves SentAt empty.
  r.SentAt = report::Time(now).value_or("");
  r.Bound();
  return r;
}

}  // namespace velmora::agent
