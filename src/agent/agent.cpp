#include "agent/agent.h"

#include <algorithm>
#include <thread>

namespace velmora::agent {

using namespace std::chrono_literals;
using Clock = Context::Clock;

namespace {

constexpr auto kFirstInterval = 5s;
constexpr auto kSendLimit = 10s;
constexpr auto kMaxBackoff = 60s;
constexpr auto kSleepingLimit = 1500ms;
constexpr auto kStoppingLimit = 3000ms;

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

void EventQueue::Put(Event e) {
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
}

bool EventQueue::TryPut(Event e) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

bool EventQueue::PutUntil(Event e, velmora::Clock::time_point deadline,
                          const velmora::Clock& clock) {
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    while (queue_.size() >= capacity_) {
      if (clock.WaitUntil(lock, space_, deadline) && queue_.size() >= capacity_) return false;
    }
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

std::optional<Event> EventQueue::TryTake() {
  std::optional<Event> e;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    e = queue_.front();
    queue_.pop_front();
  }
  space_.notify_one();
  return e;
}

void EventQueue::SetListener(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  listener_ = std::move(fn);
}

std::chrono::seconds clamp(std::int64_t seconds) {
  if (seconds <= 0) return kFirstInterval;
  if (seconds == 1) return 2s;
  if (seconds > 300) return 300s;
  return std::chrono::seconds(seconds);
}

void Agent::problem(const std::string& warning) {
  if (warning == logged_) return;
  if (Log) Log->Warning(warning);
  logged_ = warning;
}

void Agent::recovered() {
  if (!logged_.empty()) {
    if (Log) Log->Info(kRecovered);
    logged_.clear();
  }
  failures_ = 0;
}

std::pair<std::string, Error> Agent::reload() {
  if (!Reload) return {Token, Error()};
  return Reload();
}

std::chrono::seconds Agent::Send(const Context& ctx) {
  if (interval_ == 0s) interval_ = kFirstInterval;
  report::Report r = Collector->Collect(ctx, report::State::kRunning);

  Result<dashboard::ReportResponse> answer;
  {
    Context limited = ctx.WithTimeout(kSendLimit);
    answer = Client->Report(limited, Token, r);
    limited.Cancel();
  }
  Error err = ErrorOf(answer);
  if (ctx.Done()) return 0s;

  if (!err) {
    recovered();
    interval_ = clamp(answer->IntervalSeconds);
    return interval_;
  }

  switch (dashboard::Status(err)) {
    case 400:
      problem(err.text());
      return interval_;
    case 401: {
      auto [token, reload_err] = reload();
      if (!reload_err && token != Token) {
        Token = std::move(token);
        if (Log) Log->Info(kTokenAgain);
        return 0s;
      }
      problem(std::string(kUnknownToken));
      return 60s;
    }
    case 403:
      problem(std::string(kPaused));
      return 60s;
    case 429:
      problem(err.text());
      return 30s;
    default:
      break;
  }
  ++failures_;
  if (failures_ >= 3) {
    problem("Can't reach the dashboard at " + Client->Base() + ": " + err.text());
  }
  auto delay = interval_;
  for (int i = 0; i < std::min(failures_ - 1, 5) && delay < kMaxBackoff; ++i) delay *= 2;
  return std::min<std::chrono::seconds>(delay, kMaxBackoff);
}

void Agent::last(const Context& ctx, report::State state, std::chrono::milliseconds limit) {
  Context bounded = ctx.WithoutCancel().WithTimeout(limit);
  report::Report r = Collector->Collect(bounded, state);
  Error err = ErrorOf(Client->Report(bounded, Token, r));
  if (err && state == report::State::kStopping && Log) {
    Log->Warning(std::string(kStopFailed) + err.text());
  }
  bounded.Cancel();
}

void Agent::Run(const Context& ctx, EventQueue& events) {
  // Everything the loop waits for wakes it through this one condition variable.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::seconds> result;
    bool woken = false;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = [shared] {
    {
      std::lock_guard lock(shared->mu);
      shared->woken = true;
    }
    shared->cv.notify_all();
  };
  events.SetListener(wake);
  auto on_end = ctx.OnCancel(wake);

  // The timer: armed with its expiry, or stopped. The first report goes at once.
  bool armed = true;
  Clock::time_point expiry = Clock::now();
  std::thread sender;
  Context in_flight;
  bool sending = false;

  auto take_result = [&] {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->result.has_value(); });
    auto delay = *shared->result;
    shared->result.reset();
    lock.unlock();
    sender.join();
    sending = false;
    in_flight = Context();
    return delay;
  };
  // Abandons the send in flight and throws its delay away.
  auto stop_send = [&] {
    if (!sending) return;
    in_flight.Cancel();
    (void)take_result();
  };
  auto finish = [&] {
    stop_send();
    events.SetListener(nullptr);
  };

  for (;;) {
    {
      std::unique_lock lock(shared->mu);
      auto until = Clock::time_point::max();
      if (armed && !sending && !asleep_) until = expiry;
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      auto ready = [&] { return shared->woken || shared->result.has_value(); };
      if (until == Clock::time_point::max()) {
        shared->cv.wait(lock, ready);
      } else {
        shared->cv.wait_until(lock, until, ready);
      }
      shared->woken = false;
    }

    if (ctx.Done()) {
      finish();
      return;
    }

    bool have_result;
    {
      std::lock_guard lock(shared->mu);
      have_result = shared->result.has_value();
    }
    if (have_result && sending) {
      auto delay = take_result();
      if (!asleep_) {
        armed = true;
        expiry = Clock::now() + delay;
      }
    }

    while (auto e = events.TryTake()) {
      stop_send();
      switch (*e) {
        case Event::Sleep:
          asleep_ = true;
          armed = false;
          last(ctx, report::State::kSleeping, kSleepingLimit);
          break;
        case Event::Wake:
          asleep_ = false;
          failures_ = 0;
          armed = true;
          expiry = Clock::now();
          break;
        case Event::Stop:
          last(ctx, report::State::kStopping, kStoppingLimit);
          finish();
          return;
      }
    }

    if (!sending && !asleep_ && armed && Clock::now() >= expiry) {
      armed = false;
      in_flight = ctx.WithCancel();
      sending = true;
      sender = std::thread([this, shared, child = in_flight] {
        auto delay = Send(child);
        {
          std::lock_guard lock(shared->mu);
          shared->result = delay;
        }
        shared->cv.notify_all();
      });
    }
  }
}

}  // namespace velmora::agent
