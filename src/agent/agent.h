#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/events.h"
#include "agent/worker.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "collect/comfy.h"
#include "collect/gpu.h"
#include "collect/host.h"
#include "collect/ollama.h"
#include "collect/probe.h"
#include "dashboard/client.h"
#include "logx/logger.h"
#include "report/report.h"

namespace velmora::agent {

// Turns the readers into one bounded report. Its fields are set when it is built
// and not changed afterwards; Collect may be called from several threads.
struct Collector {
  std::string Version;
  std::shared_ptr<collect::Host> Host;
  std::shared_ptr<collect::GPUs> GPUs;
  std::shared_ptr<const collect::Ollama> Ollama;  // absent: Ollama is not watched
  std::shared_ptr<collect::Comfy> Comfy;          // absent: ComfyUI is not watched
  const Clock* clock = &SystemClock();            // dates the reports; tests give a ManualClock
  // The bound of the two local applications' readings (each reader also keeps
  // its own); tests shorten it.
  std::chrono::milliseconds AppLimit = collect::kAppLimit;

  // Host and GPUs in turn; for "running" also Ollama and ComfyUI, at the same time
  // (Ollama in the collector's worker thread, ComfyUI in the caller's).
  report::Report Collect(const Context& ctx, report::State state) const;

 private:
  // Reads Ollama while the caller reads ComfyUI; lives as long as the collector.
  std::unique_ptr<Worker> worker_ = std::make_unique<Worker>();
};

// How long each kind of report may take. The product uses the defaults; tests
// shorten them rather than wait them out.
struct Limits {
  std::chrono::milliseconds send = std::chrono::seconds(10);             // a regular report
  std::chrono::milliseconds sleeping = std::chrono::milliseconds(1500);  // before sleep
  std::chrono::milliseconds stopping = kStoppingLimit;                   // before stop
};

// The reporting loop: sends a report at once and then on the dashboard's
// interval, backs off while the dashboard can't be reached, follows the machine
// into sleep and out of it, and says goodbye on stop. It all runs in the thread
// that calls Run (or Send), but for the Collector's worker; other threads only
// put events or end the context, which wake the loop and abandon the send in
// flight.
class Agent {
 public:
  // Set before Run or Send and not changed while they run.
  std::shared_ptr<const agent::Collector> Collector;
  std::shared_ptr<const dashboard::Client> Client;
  // Reads the token from the settings file again; absent: the token never changes.
  std::function<Result<std::string>()> Reload;
  std::shared_ptr<logx::Logger> Log;
  const Clock* clock = &SystemClock();  // the timer's; tests give a ManualClock
  agent::Limits Limits;
  // The bearer token of every report. Read, and replaced by a reloaded one, in
  // the thread that runs Run or Send.
  std::string Token;
  // Told in the thread of Run or Send, after a regular report, how things stand
  // when that changed: "Reporting to <dashboard> every N s." or the problem, for
  // the service manager's status line. Absent: nobody asks.
  std::function<void(const std::string&)> on_outcome;

  // Runs in the caller's thread until Stop (after the "stopping" report) or until
  // ctx ends (without a further report).
  void Run(const Context& ctx, EventQueue& events);
  // One regular report; gives the delay before the next. Never fails. Zero, with
  // nothing changed, when ctx ended meanwhile.
  std::chrono::seconds Send(const Context& ctx);

  // For tests: the loop's state between sends.
  std::chrono::seconds Interval() const { return interval_; }
  int Failures() const { return failures_; }

 private:
  class Wakeup;
  class Timer;

  // The send task: Send, but no delay when ctx ended meanwhile (the send was
  // abandoned).
  std::optional<std::chrono::seconds> SendTask(const Context& ctx);
  // The event handler. False when the loop is to return.
  bool Handle(Event e, const Context& ctx, Timer& timer);
  void Last(const Context& ctx, report::State state, std::chrono::milliseconds limit);
  void Problem(const std::string& warning);
  void Recovered();
  void Outcome(const std::string& text);
  Result<std::string> ReloadToken() const;

  // The loop's state; only the thread that runs Run or Send touches it.
  std::chrono::seconds interval_{0};
  int failures_ = 0;
  std::string logged_;
  std::string outcome_;  // the last one told
  bool asleep_ = false;
};

// The dashboard's interval in seconds as a delay: none or less than 1 gives 5 s,
// 1 gives 2 s, more than 300 gives 300 s.
std::chrono::seconds Clamp(std::int64_t seconds);

}  // namespace velmora::agent
