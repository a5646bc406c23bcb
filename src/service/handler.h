#pragma once

// The service mode: what the service control manager asks of the running service,
// and how that reaches the reporting loop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/events.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"

namespace velmora::service {

// The controls the handler answers (SERVICE_CONTROL_*) and accepts
// (SERVICE_ACCEPT_*), and the power events it follows (PBT_*).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerResumeSuspend = 7;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

// A status as SetServiceStatus passes it on. The service type is always its own
// process; the service-specific exit code and the checkpoint are always 0.
struct Status {
  std::uint32_t state = 0;
  std::uint32_t accepts = 0;
  std::uint32_t exit_code = 0;  // the Win32 exit code
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const Status&) const = default;
};

// One control request from the SCM.
struct Request {
  std::uint32_t control = 0;
  std::uint32_t event_type = 0;  // the power event's type
  Status current;                // the status reported last
};

// Between the SCM and Execute: control requests in, status reports out.
class Channel {
 public:
  virtual ~Channel() = default;
  // Passes a status on to the SCM. Called from Execute's thread.
  virtual void Report(const Status& s) = 0;
  // The next request, in the SCM's order, waiting for one; nothing once
  // Interrupt has been called, now and later.
  virtual std::optional<Request> Next() = 0;
  // Ends the wait of Next. Any thread.
  virtual void Interrupt() = 0;
};

// The request side of a Channel: a queue that the control handler fills.
class Requests : public Channel {
 public:
  // Never blocks. Any thread.
  void Put(const Request& r);
  std::optional<Request> Next() override;
  void Interrupt() override;

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Request> queue_ GUARDED_BY(mu_);
  bool interrupted_ GUARDED_BY(mu_) = false;
};

// The loop that the service runs: it watches the stop signal (a cancellation) and
// takes events from the queue, and returns once it has ended.
using Loop = std::function<void(const Context& stop, agent::EventQueue& events)>;

// How long a stop waits for the loop, from the stop pending report: the loop's
// last report (agent::kStoppingLimit) and room for the hand-over of Stop and the
// host and GPU readings before that report. The SCM's wait hint says the same.
inline constexpr std::chrono::milliseconds kStopWait =
    agent::kStoppingLimit + std::chrono::seconds(2);
// A shutdown leaves the machine little time: the loop gets no last report then.
inline constexpr std::chrono::milliseconds kShutdownWait = std::chrono::seconds(2);
// How long the process waits for the loop's task once the service has been
// reported stopped, before it ends without it.
inline constexpr std::chrono::milliseconds kLoopEndWait = std::chrono::seconds(2);

// How the service ended, for the stopped status.
struct ServiceExit {
  bool ServiceSpecific = false;  // never: Code is a Win32 exit code
  std::uint32_t Code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// Runs the loop as the SCM asks: reports its states, hands it Stop, Sleep and
// Wake, fires its stop signal, and bounds how long a stop or a shutdown waits for
// it on the given clock.
class Handler {
 public:
  explicit Handler(Loop run, const Clock& clock = SystemClock());
  // Waits for the loop's task, which the stop signal has ended or soon ends.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The dispatcher's callback, called once: runs the loop in a task of its own
  // until a stop or shutdown request or the loop's own end. The start arguments
  // are ignored. The exit code is 0 when asked to stop, 1 when the loop ended by
  // itself or its task could not be started (the SCM's failure actions then
  // restart the service). The channel must outlive this handler.
  ServiceExit Execute(std::span<const std::string> args, Channel& channel);
  // Execute, then the stopped status with its exit code.
  void Serve(std::span<const std::string> args, Channel& channel);
  // After Execute: whether the loop's task has ended (or never started), waiting
  // up to `limit` on the handler's clock for it.
  bool AwaitLoopEnd(Clock::duration limit);

 private:
  struct Shared;

  Loop run_;
  const Clock& clock_;
  // What Execute and the loop's task share; the task may outlive Execute.
  std::shared_ptr<Shared> shared_;
  Thread task_;
};

// Runs the service dispatcher for the service with a handler of loop, and gives
// its error, or none once the service has stopped. Blocks for the service's life.
// Natively there is no dispatcher: an error at once.
[[nodiscard]] Error Run(Loop loop);

}  // namespace velmora::service
