#include "agent/agent.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace velmora::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstInterval = 5s;
constexpr auto kMaxBackoff = 60s;

constexpr std::string_view kRecovered = "Reporting to the dashboard again.";
constexpr std::string_view kTokenAgain = "Using the token from pairing again.";
constexpr std::string_view kUnknownToken =
    "The dashboard doesn't know this PC's token. Make a new pairing code on the dashboard's AI "
    "machines page, then run velmora-agent pair again.";
constexpr std::string_view kPaused =
    "This PC is paused on the dashboard, so its reports are refused. Turn it back on from the "
    "dashboard.";
constexpr std::string_view kStopFailed = "Couldn't tell the dashboard the agent is stopping: ";

}  // namespace

std::chrono::seconds Clamp(std::int64_t seconds) {
  if (seconds <= 0) return kFirstInterval;
  if (seconds == 1) return 2s;
  if (seconds > 300) return 300s;
  return std::chrono::seconds(seconds);
}

void Agent::Outcome(const std::string& text) {
  if (!on_outcome || text == outcome_) return;
  outcome_ = text;
  on_outcome(outcome_);
}

void Agent::Problem(const std::string& warning) {
  Outcome(warning);
  if (warning == logged_) return;
  if (Log) Log->Warning(warning);
  logged_ = warning;
}

void Agent::Recovered() {
  if (!logged_.empty()) {
    if (Log) Log->Info(kRecovered);
    logged_.clear();
  }
  failures_ = 0;
}

Result<std::string> Agent::ReloadToken() const {
  if (!Reload) return Token;
  return Reload();
}

std::chrono::seconds Agent::Send(const Context& ctx) { return SendTask(ctx).value_or(0s); }

std::optional<std::chrono::seconds> Agent::SendTask(const Context& ctx) {
  if (interval_ == 0s) interval_ = kFirstInterval;
  report::Report r = Collector->Collect(ctx, report::State::kRunning);

  Result<dashboard::ReportResponse> answer;
  {
    Context limited = ctx.WithTimeout(Limits.send);
    answer = Client->Report(limited, Token, r);
    limited.Cancel();
  }
  Error err = ErrorOf(answer);
  if (ctx.Done()) return std::nullopt;

  if (!err) {
    Recovered();
    interval_ = Clamp(answer->IntervalSeconds);
    Outcome("Reporting to " + Client->Base() + " every " + std::to_string(interval_.count()) +
            " s.");
    return interval_;
  }

  switch (dashboard::Status(err)) {
    case 400:
      Problem(err.Text());
      return interval_;
    case 401: {
      // A reading that fails counts as an unchanged token.
      Result<std::string> token = ReloadToken();
      if (token && *token != Token) {
        Token = std::move(*token);
        if (Log) Log->Info(kTokenAgain);
        return 0s;
      }
      Problem(std::string(kUnknownToken));
      return 60s;
    }
    case 403:
      Problem(std::string(kPaused));
      return 60s;
    case 429:
      Problem(err.Text());
      return 30s;
    default:
      break;
  }
  ++failures_;
  // Logged from the third failure in a row on; the status line tells at once.
  const std::string unreachable =
      "Can't reach the dashboard at " + Client->Base() + ": " + err.Text();
  if (failures_ >= 3) {
    Problem(unreachable);
  } else {
    Outcome(unreachable);
  }
  auto delay = interval_;
  for (int i = 0; i < std::min(failures_ - 1, 5) && delay < kMaxBackoff; ++i) delay *= 2;
  return std::min<std::chrono::seconds>(delay, kMaxBackoff);
}

void Agent::Last(const Context& ctx, report::State state, std::chrono::milliseconds limit) {
  Context bounded = ctx.WithoutCancel().WithTimeout(limit);
  report::Report r = Collector->Collect(bounded, state);
  Error err = ErrorOf(Client->Report(bounded, Token, r));
  if (err && state == report::State::kStopping && Log) {
    Log->Warning(std::string(kStopFailed) + err.Text());
  }
  bounded.Cancel();
}

// What wakes the loop's thread: an event put, or the end of the loop's context.
// Both come from other threads (the putting one, the cancelling one), which also
// abandon the send in flight by cancelling its context; every HTTP call returns
// soon after. Shared with those threads' callbacks, so it lives as long as the
// last of them.
class Agent::Wakeup {
 public:
  // Any thread.
  void Ring() {
    Context sending;
    {
      MutexLock lock(mu_);
      rung_ = true;
      sending = sending_;
    }
    sending.Cancel();
    cv_.notify_all();
  }

  // The loop's thread: the send under child may start, unless a ring came since
  // the last Wait (its event goes first).
  bool BeginSend(const Context& child) {
    MutexLock lock(mu_);
    if (rung_) return false;
    sending_ = child;
    return true;
  }
  void EndSend() {
    MutexLock lock(mu_);
    sending_ = Context();
  }

  // The loop's thread: waits for a ring, the end of ctx, or `until` on
  // loop_clock (never, when absent).
  void Wait(const Context& ctx, const Clock& loop_clock, std::optional<Clock::time_point> until) {
    MutexLock lock(mu_);
    while (!rung_ && !ctx.Done()) {
      // A deadline of ctx is on the steady clock: it bounds the wait as time left.
      auto bound = until;
      if (auto left = ctx.Remaining()) {
        auto at = loop_clock.Now() + *left;
        if (!bound || at < *bound) bound = at;
      }
      if (!bound) {
        cv_.wait(lock);
      } else if (loop_clock.WaitUntil(lock, cv_, *bound)) {
        break;
      }
    }
    rung_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Set by the ringing threads, cleared by the loop's; true at first, so that
  // events put before Run are taken first.
  bool rung_ GUARDED_BY(mu_) = true;
  Context sending_ GUARDED_BY(mu_);  // the send in flight's, the background context when none
};

// The loop's timer on the agent's clock: armed with an expiry, or stopped. Arming
// replaces an earlier expiry; stopping discards one not yet taken.
class Agent::Timer {
 public:
  explicit Timer(const Clock& clock) : clock_(clock) {}
  void ArmAfter(Clock::duration d) { expiry_ = clock_.Now() + d; }
  void Stop() { expiry_.reset(); }
  bool Due() const { return expiry_ && clock_.Now() >= *expiry_; }
  std::optional<Clock::time_point> Expiry() const { return expiry_; }

 private:
  const Clock& clock_;
  std::optional<Clock::time_point> expiry_;
};

bool Agent::Handle(Event e, const Context& ctx, Timer& timer) {
  switch (e) {
    case Event::kSleep:
      asleep_ = true;
      timer.Stop();
      Last(ctx, report::State::kSleeping, Limits.sleeping);
      return true;
    case Event::kWake:
      asleep_ = false;
      failures_ = 0;
      timer.ArmAfter(0s);
      return true;
    case Event::kStop:
      Last(ctx, report::State::kStopping, Limits.stopping);
      return false;
  }
  return true;
}

void Agent::Run(const Context& ctx, EventQueue& events) {
  auto wakeup = std::make_shared<Wakeup>();
  events.SetListener([wakeup] { wakeup->Ring(); });
  {
    auto ended = ctx.OnCancel([wakeup] { wakeup->Ring(); });
    Timer timer(*clock);
    timer.ArmAfter(0s);  // the first report goes at once
    bool running = true;
    while (running) {
      wakeup->Wait(ctx, *clock, asleep_ ? std::nullopt : timer.Expiry());
      if (ctx.Done()) break;
      while (running) {
        auto e = events.TryTake();
        if (!e) break;
        running = Handle(*e, ctx, timer);
      }
      if (!running || asleep_ || !timer.Due()) continue;

      // The send task runs here, in the loop's thread; an event or the end of
      // ctx cancels its child context from theirs, and it returns at once.
      Context child = ctx.WithCancel();
      if (!wakeup->BeginSend(child)) continue;
      timer.Stop();
      std::optional<std::chrono::seconds> delay = SendTask(child);
      wakeup->EndSend();
      child.Cancel();
      if (delay) timer.ArmAfter(*delay);
    }
  }
  events.SetListener(nullptr);
}

}  // namespace velmora::agent
