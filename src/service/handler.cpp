#include "service/handler.h"

#include <memory>

#include "service/system.h"

namespace velmora::service {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kQueued = 4;

std::uint32_t HintMs(std::chrono::milliseconds wait) {
  return static_cast<std::uint32_t>(wait.count());
}

std::optional<agent::Event> PowerEvent(std::uint32_t type) {
  switch (type) {
    case kPowerSuspend:
      return agent::Event::kSleep;
    case kPowerResumeSuspend:
    case kPowerResumeAutomatic:
      return agent::Event::kWake;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct Handler::Shared {
  Context stop = Context().WithCancel();
  agent::EventQueue events{kQueued};
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;

  void RaiseDone() {
    {
      MutexLock lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Until the done signal or the deadline, whichever comes first. Whether the
  // done signal came.
  bool AwaitDone(Clock::time_point deadline, const Clock& clock) {
    MutexLock lock(mu);
    while (!done) {
      if (clock.WaitUntil(lock, cv, deadline) && !done) return false;
    }
    return true;
  }
};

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

Handler::Handler(Loop run, const Clock& clock) : run_(std::move(run)), clock_(clock) {}

Handler::~Handler() { task_.join(); }

ServiceExit Handler::Execute(std::span<const std::string>, Channel& channel) {
  channel.Report(Status{kStartPending, 0, 0, 0});
  auto s = std::make_shared<Shared>();
  // Without a task there is no loop to run: the service stops at once, as after
  // a loop that ended by itself, and the SCM starts it again.
  if (task_.Start([this, s, &channel] {
        run_(s->stop, s->events);
        s->RaiseDone();
        channel.Interrupt();
      })) {
    return {false, 1};
  }
  shared_ = s;
  channel.Report(Status{kRunning, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent, 0, 0});

  // On every way out the loop is told to stop (a second time does nothing).
  struct FireOnExit {
    Context stop;
    ~FireOnExit() { stop.Cancel(); }
  } fire{s->stop};

  for (;;) {
    std::optional<Request> r = channel.Next();
    // The done signal: the loop ended without being asked to.
    if (!r) return {false, 1};
    switch (r->control) {
      case kControlStop: {
        channel.Report(Status{kStopPending, 0, 0, HintMs(kStopWait)});
        // One timer bounds both the hand-over of Stop and the loop's last report.
        const Clock::time_point deadline = clock_.Now() + kStopWait;
        if (s->events.PutUntil(agent::Event::kStop, deadline, clock_))
          (void)s->AwaitDone(deadline, clock_);
        return {false, 0};
      }
      case kControlInterrogate:
        channel.Report(r->current);
        break;
      case kControlShutdown: {
        channel.Report(Status{kStopPending, 0, 0, HintMs(kShutdownWait)});
        const Clock::time_point deadline = clock_.Now() + kShutdownWait;
        s->stop.Cancel();
        (void)s->AwaitDone(deadline, clock_);
        return {false, 0};
      }
      case kControlPowerEvent:
        // Never blocks: a full queue drops the event.
        if (auto e = PowerEvent(r->event_type)) (void)s->events.TryPut(*e);
        break;
      default:
        break;
    }
  }
}

void Handler::Serve(std::span<const std::string> args, Channel& channel) {
  const ServiceExit ended = Execute(args, channel);
  channel.Report(Status{kStopped, 0, ended.Code, 0});
}

bool Handler::AwaitLoopEnd(Clock::duration limit) {
  return !shared_ || shared_->AwaitDone(clock_.Now() + limit, clock_);
}

}  // namespace velmora::service
