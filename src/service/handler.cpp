#include "service/handler.h"

#include <memory>

#include "service/system.h"

namespace velmora::service {

using namespace std::chrono_literals;

namespace {

// A stop may take the loop's last report (3 s) and a little more; a shutdown
// leaves the machine little time, so the loop gets no last report then.
constexpr auto kStopWait = 5s;
constexpr auto kShutdownWait = 2s;
constexpr std::size_t kQueued = 4;

// What the handler and the loop's task share; the task may outlive Execute.
struct shared {
  Context stop = Context().WithCancel();
  agent::EventQueue events{kQueued};
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;

  void raiseDone() {
    {
      MutexLock lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Until the done signal or the deadline, whichever comes first.
  void awaitDone(Clock::time_point deadline, const Clock& clock) {
    MutexLock lock(mu);
    while (!done) {
      if (clock.WaitUntil(lock, cv, deadline) && !done) return;
    }
  }
};

std::optional<agent::Event> powerEvent(std::uint32_t type) {
  switch (type) {
    case kPowerSuspend:
      return agent::Event::Sleep;
    case kPowerResumeSuspend:
    case kPowerResumeAutomatic:
      return agent::Event::Wake;
    default:
      return std::nullopt;
  }
}

}  // namespace

void Requests::Put(const Request& r) {
  {
    MutexLock lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

std::optional<Request> Requests::Next() {
  MutexLock lock(mu_);
  while (!interrupted_ && queue_.empty()) cv_.wait(lock);
  if (interrupted_) return std::nullopt;
  Request r = queue_.front();
  queue_.pop_front();
  return r;
}

void Requests::Interrupt() {
  {
    MutexLock lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

bool send(agent::EventQueue& events, agent::Event e) { return events.TryPut(e); }

handler::handler(Loop run, const Clock& clock) : run_(std::move(run)), clock_(clock) {}

handler::~handler() { task_.join(); }

std::pair<bool, std::uint32_t> handler::Execute(std::span<const std::string>, Channel& channel) {
  channel.Report(Status{kStartPending, 0, 0, 0});
  auto s = std::make_shared<shared>();
  // Without a task there is no loop to run: the service stops at once, as after
  // a loop that ended by itself, and the SCM may start it again.
  if (task_.Start([this, s, &channel] {
        run_(s->stop, s->events);
        s->raiseDone();
        channel.Interrupt();
      })) {
    return {false, 1};
  }
  channel.Report(Status{kRunning, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent, 0, 0});

  // On every way out the loop is told to stop (a second time does nothing).
  struct fireOnExit {
    Context stop;
    ~fireOnExit() { stop.Cancel(); }
  } fire{s->stop};

  for (;;) {
    std::optional<Request> r = channel.Next();
    // The done signal: the loop ended without being asked to.
    if (!r) return {false, 1};
    switch (r->control) {
      case kControlStop: {
        channel.Report(Status{kStopPending, 0, 0, 5000});
        // One timer bounds both the hand-over of Stop and the loop's last report.
        const Clock::time_point deadline = clock_.Now() + kStopWait;
        if (s->events.PutUntil(agent::Event::Stop, deadline, clock_))
          s->awaitDone(deadline, clock_);
        return {false, 0};
      }
      case kControlInterrogate:
        channel.Report(r->current);
        break;
      case kControlShutdown: {
        channel.Report(Status{kStopPending, 0, 0, 2000});
        const Clock::time_point deadline = clock_.Now() + kShutdownWait;
        s->stop.Cancel();
        s->awaitDone(deadline, clock_);
        return {false, 0};
      }
      case kControlPowerEvent:
        if (auto e = powerEvent(r->eventType)) (void)send(s->events, *e);
        break;
      default:
        break;
    }
  }
}

void handler::Serve(std::span<const std::string> args, Channel& channel) {
  auto [specific, code] = Execute(args, channel);
  (void)specific;
  channel.Report(Status{kStopped, 0, code, 0});
}

}  // namespace velmora::service
