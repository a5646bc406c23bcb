#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "http/http.h"
#include "report/report.h"

namespace velmora::collect {

// Reads the local ComfyUI server: version, GPU memory, the jobs running (with the
// time each was first seen running), the number waiting and the recent finished
// jobs. Remembers the running jobs from one Read to the next; Read and Answers
// may be called from several threads at once.
class Comfy {
 public:
  Comfy() = default;
  Comfy(std::string base, std::shared_ptr<http::Client> client,
        const Clock& wall_clock = SystemClock())
      : Base(std::move(base)), Client(std::move(client)), clock(&wall_clock) {}

  std::string Base;                      // such as "http://127.0.0.1:8188"
  std::shared_ptr<http::Client> Client;  // from NewAppClient, shared with other readers
  const Clock* clock = &SystemClock();   // dates the running jobs; tests give a ManualClock

  // A fresh reading, under one deadline (kAppLimit) for its three requests. Never
  // fails: a server that does not answer gives Reachable false and a short Error.
  report::Comfy Read(const Context& ctx);
  // True when Base answers "/system_stats" as ComfyUI does (a version or at least
  // one device). Uses ctx as it is and leaves the memory of seen jobs alone.
  bool Answers(const Context& ctx) const;

 private:
  using Seen = std::map<std::string, std::optional<report::Timestamp>>;

  // The running jobs with their start times, from the ids of the running queue's
  // entries in order; records this look.
  std::vector<report::Job> Running(const std::vector<std::string>& ids);
  // Drops the memory of seen jobs: the next look counts as a first look.
  void Forget();
  report::Timestamp CurrentTime() const;

  Mutex mu_;
  bool looked_ GUARDED_BY(mu_) = false;
  // For the running jobs that the last look reported: when each was first seen
  // running, or no time when its start was missed.
  std::optional<Seen> seen_ GUARDED_BY(mu_);
};

}  // namespace velmora::collect
