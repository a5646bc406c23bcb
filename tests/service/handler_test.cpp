#include "service/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/clock.h"
#include "service/system.h"

namespace velmora::service {

// How gtest shows a status.
void PrintTo(const Status& s, std::ostream* os) {
  *os << "{state " << s.state << ", accepts " << s.accepts << ", exit " << s.exitCode << ", hint "
      << s.waitHintMs << "}";
}

namespace {

using namespace std::chrono_literals;
using agent::Event;

// How long a test waits for another thread to get somewhere, in real time. Only a
// bound for a broken build: nothing waits it out when things work.
constexpr auto kPatience = 20s;

const Status kStartPendingStatus{kStartPending, 0, 0, 0};
const Status kRunningStatus{kRunning, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent, 0, 0};
const Status kStopPendingStatus{kStopPending, 0, 0, 5000};
const Status kShutdownPendingStatus{kStopPending, 0, 0, 2000};
const Status kStoppedStatus{kStopped, 0, 0, 0};

// The SCM's side of the channel: the test puts requests, the statuses are kept.
class FakeChannel final : public Requests {
 public:
  void Report(const Status& s) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
    }
    cv_.notify_all();
  }
  std::vector<Status> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until n statuses have been reported.
  bool awaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return reports_.size() >= n; });
  }
  void Control(std::uint32_t code, std::uint32_t eventType = 0) {
    Status last;
    {
      std::lock_guard lock(mu_);
      if (!reports_.empty()) last = reports_.back();
    }
    // Like the dispatcher: an interrogate carries the status reported last.
    Put(Request{code, eventType, last});
  }
  // Puts an interrogate and waits for its answer: every request before it has
  // been handled then.
  bool Handled() {
    std::size_t n = reports().size();
    Control(kControlInterrogate);
    return awaitReports(n + 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> reports_;
};

// A loop that the test steers: it takes events only while open, spends
// `lastReport` on the clock after Stop, and returns on Stop, on the stop signal
// (unless deaf to it) or when told to end.
class ScriptedLoop {
 public:
  explicit ScriptedLoop(const Clock& clock) : clock_(clock) {}

  Clock::duration lastReport = 0s;  // set before the loop starts

  Loop AsLoop() {
    return [this](const Context& stop, agent::EventQueue& events) { run(stop, events); };
  }
  void Open(bool open) {
    change([&] { open_ = open; });
  }
  // Ignores the stop signal.
  void Deaf(bool deaf) {
    change([&] { deaf_ = deaf; });
  }
  void End() {
    change([&] { end_ = true; });
  }
  std::vector<Event> taken() {
    MutexLock lock(mu_);
    return taken_;
  }
  bool sawStopSignal() {
    MutexLock lock(mu_);
    return sawStop_;
  }
  // Waits until the loop holds n events.
  bool awaitTaken(std::size_t n) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return taken_.size() >= n; });
  }
  Context stopSignal() {
    MutexLock lock(mu_);
    return stop_;
  }
  // Waits until the loop has returned.
  bool awaitEnd() {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ended_; });
  }

 private:
  template <class F>
  void change(F f) {
    {
      MutexLock lock(mu_);
      f();
      woken_ = true;
    }
    cv_.notify_all();
  }
  void wake() {
    change([] {});
  }

  void run(const Context& stop, agent::EventQueue& events) {
    events.SetListener([this] { wake(); });
    auto sub = stop.OnCancel([this] { wake(); });
    MutexLock lock(mu_);
    stop_ = stop;
    for (;;) {
      if (stop.Done() && !deaf_) {
        sawStop_ = true;
        break;
      }
      if (end_) break;
      // Whatever changes from here on wakes the wait below.
      woken_ = false;
      if (open_) {
        lock.Unlock();
        std::optional<Event> e = events.TryTake();
        lock.Lock();
        if (e) {
          taken_.push_back(*e);
          cv_.notify_all();
          if (*e == Event::Stop) {
            const Clock::time_point until = clock_.Now() + lastReport;
            while (!end_ && clock_.Now() < until) clock_.WaitUntil(lock, cv_, until);
            break;
          }
          continue;
        }
      }
      cv_.wait(lock, [&] { return woken_; });
    }
    ended_ = true;
    cv_.notify_all();
    lock.Unlock();
    events.SetListener(nullptr);
  }

  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Event> taken_;
  bool open_ = true;
  bool deaf_ = false;
  bool end_ = false;
  bool ended_ = false;
  bool woken_ = false;
  bool sawStop_ = false;
  Context stop_;
};

class Execute : public ::testing::Test {
 protected:
  // Serve in a thread of its own, as the dispatcher calls it.
  void start() {
    server_ = std::thread([this] { h_.Serve({}, channel); });
    ASSERT_TRUE(channel.awaitReports(2));
    EXPECT_EQ(channel.reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus}));
  }
  // Waits until Serve has returned, then lets the loop go and waits for its end.
  void finish() {
    server_.join();
    loop.End();
    EXPECT_TRUE(loop.awaitEnd());
  }
  // Until a thread waits on the test's clock.
  bool awaitClockWaiter() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (clock.sleepers() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  Clock::duration elapsed() const { return clock.Now() - start_; }
  bool AwaitLoopEnd(Clock::duration limit) { return h_.AwaitLoopEnd(limit); }
  // Waits until Serve has returned; the loop may go on.
  void AwaitServe() { server_.join(); }

  ~Execute() override {
    // After a failed expectation too: the loop and Execute are let go.
    loop.End();
    channel.Interrupt();
    if (server_.joinable()) server_.join();
  }

  fakes::ManualClock clock;
  const Clock::time_point start_ = clock.Now();
  FakeChannel channel;  // outlives the handler
  ScriptedLoop loop{clock};

 private:
  handler h_{loop.AsLoop(), clock};
  std::thread server_;
};

TEST_F(Execute, StopHandsStopToTheLoopAndWaitsForItsEnd) {
  start();
  channel.Control(kControlStop);
  finish();
  EXPECT_EQ(channel.reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus,
                                                    kStopPendingStatus, kStoppedStatus}));
  EXPECT_EQ(loop.taken(), std::vector<Event>{Event::Stop});
  EXPECT_FALSE(loop.sawStopSignal());  // it ended on Stop, before the signal
  EXPECT_TRUE(loop.stopSignal().Done());
}

TEST_F(Execute, StopWaitsForALastReportOfThreeSeconds) {
  loop.lastReport = 3s;
  start();
  channel.Control(kControlStop);
  ASSERT_TRUE(loop.awaitTaken(1));
  clock.Advance(2900ms);
  // Still waiting for the loop: nothing more reported.
  EXPECT_EQ(channel.reports().size(), 3u);
  clock.Advance(100ms);
  finish();
  EXPECT_EQ(channel.reports().back(), kStoppedStatus);
  EXPECT_EQ(elapsed(), 3s);
}

TEST_F(Execute, StopGivesUpAfterFiveSecondsWhenTheQueueStaysFull) {
  loop.Open(false);  // busy: takes nothing
  start();
  for (int i = 0; i < 4; ++i) channel.Control(kControlPowerEvent, kPowerSuspend);
  ASSERT_TRUE(channel.Handled());
  channel.Control(kControlStop);
  ASSERT_TRUE(awaitClockWaiter());
  clock.Advance(4999ms);
  EXPECT_EQ(channel.reports().back(), kStopPendingStatus);
  clock.Advance(1ms);
  finish();
  EXPECT_EQ(channel.reports().back(), kStoppedStatus);
  EXPECT_TRUE(loop.taken().empty());  // Stop never reached it
  EXPECT_TRUE(loop.sawStopSignal());
}

TEST_F(Execute, StopGivesUpAfterFiveSecondsWhenTheLoopDoesNotEnd) {
  loop.lastReport = 1h;
  start();
  channel.Control(kControlStop);
  ASSERT_TRUE(loop.awaitTaken(1));
  clock.Advance(5s);
  finish();
  EXPECT_EQ(channel.reports().back(), kStoppedStatus);
  EXPECT_EQ(elapsed(), 5s);
}

TEST_F(Execute, AfterStoppedTheLoopIsWaitedForTwoSecondsAtMost) {
  loop.lastReport = 1h;
  start();
  channel.Control(kControlStop);
  ASSERT_TRUE(loop.awaitTaken(1));
  clock.Advance(5s);
  AwaitServe();
  ASSERT_EQ(channel.reports().back(), kStoppedStatus);

  // The loop is still in its last report: the wait gives up after 2 s.
  std::atomic<int> ended{-1};
  const Clock::time_point due = clock.Now() + kLoopEndWait;
  std::thread waiter([&] { ended = AwaitLoopEnd(kLoopEndWait) ? 1 : 0; });
  // The loop waits on the clock too, for its hour.
  const auto waits = clock.AwaitWaiters(2);
  EXPECT_NE(std::find(waits.begin(), waits.end(), due), waits.end());
  clock.Advance(1999ms);
  EXPECT_EQ(ended.load(), -1);
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(ended.load(), 0);

  // Once it has ended, at once.
  loop.End();
  ASSERT_TRUE(loop.awaitEnd());
  EXPECT_TRUE(AwaitLoopEnd(kLoopEndWait));
  EXPECT_EQ(elapsed(), 7s);
}

TEST_F(Execute, ALoopThatEndedInTimeIsNotWaitedFor) {
  start();
  channel.Control(kControlStop);
  AwaitServe();
  EXPECT_TRUE(AwaitLoopEnd(kLoopEndWait));
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(Execute, ShutdownFiresTheStopSignalAtOnceWithoutStop) {
  start();
  channel.Control(kControlShutdown);
  finish();
  EXPECT_EQ(channel.reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus,
                                                    kShutdownPendingStatus, kStoppedStatus}));
  EXPECT_TRUE(loop.taken().empty());
  EXPECT_TRUE(loop.sawStopSignal());
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(Execute, ShutdownWaitsTwoSecondsAtMost) {
  loop.Deaf(true);
  start();
  channel.Control(kControlShutdown);
  ASSERT_TRUE(awaitClockWaiter());
  clock.Advance(1999ms);
  EXPECT_EQ(channel.reports().back(), kShutdownPendingStatus);
  clock.Advance(1ms);
  finish();
  EXPECT_EQ(channel.reports().back(), kStoppedStatus);
}

TEST_F(Execute, InterrogateAnswersTheRunningStatus) {
  start();
  ASSERT_TRUE(channel.Handled());
  EXPECT_EQ(channel.reports().back(), kRunningStatus);
  channel.Control(kControlStop);
  finish();
}

TEST_F(Execute, PowerEventsBecomeSleepAndWakeAndAFullQueueDropsThem) {
  loop.Open(false);
  start();
  struct {
    std::uint32_t control, type;
  } requests[] = {
      {kControlPowerEvent, 10},                     // power status change: nothing
      {kControlPowerEvent, kPowerSuspend},          // Sleep
      {2, 0},                                       // pause: not accepted, ignored
      {kControlPowerEvent, kPowerResumeSuspend},    // Wake
      {kControlPowerEvent, kPowerSuspend},          // Sleep
      {kControlPowerEvent, kPowerResumeAutomatic},  // Wake: the queue holds 4 now
      {kControlPowerEvent, kPowerSuspend},          // dropped
      {kControlPowerEvent, kPowerResumeAutomatic},  // dropped
  };
  for (const auto& r : requests) channel.Control(r.control, r.type);
  ASSERT_TRUE(channel.Handled());
  loop.Open(true);
  ASSERT_TRUE(loop.awaitTaken(4));
  EXPECT_EQ(loop.taken(),
            (std::vector<Event>{Event::Sleep, Event::Wake, Event::Sleep, Event::Wake}));

  // Room again: the next power event gets through.
  channel.Control(kControlPowerEvent, kPowerSuspend);
  ASSERT_TRUE(loop.awaitTaken(5));
  channel.Control(kControlStop);
  finish();
  EXPECT_EQ(loop.taken(), (std::vector<Event>{Event::Sleep, Event::Wake, Event::Sleep, Event::Wake,
                                              Event::Sleep, Event::Stop}));
  // Nothing but the interrogate's answer came between running and stopping.
  auto reports = channel.reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[2], kRunningStatus);
}

TEST_F(Execute, LoopEndingByItselfStopsWithExitCodeOne) {
  start();
  loop.End();
  finish();
  EXPECT_EQ(channel.reports(),
            (std::vector<Status>{kStartPendingStatus, kRunningStatus, Status{kStopped, 0, 1, 0}}));
  EXPECT_TRUE(loop.stopSignal().Done());
}

}  // namespace
}  // namespace velmora::service
