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
  *os << "{state " << s.state << ", accepts " << s.accepts << ", exit " << s.exit_code << ", hint "
      << s.wait_hint_ms << "}";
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
  std::vector<Status> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until n statuses have been reported.
  bool AwaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return reports_.size() >= n; });
  }
  void Control(std::uint32_t code, std::uint32_t event_type = 0) {
    Status last;
    {
      std::lock_guard lock(mu_);
      if (!reports_.empty()) last = reports_.back();
    }
    // Like the dispatcher: an interrogate carries the status reported last.
    Put(Request{code, event_type, last});
  }
  // Puts an interrogate and waits for its answer: every request before it has
  // been handled then.
  bool Handled() {
    std::size_t n = Reports().size();
    Control(kControlInterrogate);
    return AwaitReports(n + 1);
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

  Clock::duration last_report = 0s;  // set before the loop starts

  Loop AsLoop() {
    return [this](const Context& stop, agent::EventQueue& events) { Run(stop, events); };
  }
  void Open(bool open) {
    Change([&] { open_ = open; });
  }
  // Ignores the stop signal.
  void Deaf(bool deaf) {
    Change([&] { deaf_ = deaf; });
  }
  void End() {
    Change([&] { end_ = true; });
  }
  std::vector<Event> Taken() {
    MutexLock lock(mu_);
    return taken_;
  }
  bool SawStopSignal() {
    MutexLock lock(mu_);
    return saw_stop_;
  }
  // Waits until the loop holds n events.
  bool AwaitTaken(std::size_t n) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return taken_.size() >= n; });
  }
  Context StopSignal() {
    MutexLock lock(mu_);
    return stop_;
  }
  // Waits until the loop has returned.
  bool AwaitEnd() {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ended_; });
  }

 private:
  template <class F>
  void Change(F f) {
    {
      MutexLock lock(mu_);
      f();
      woken_ = true;
    }
    cv_.notify_all();
  }
  void Wake() {
    Change([] {});
  }

  void Run(const Context& stop, agent::EventQueue& events) {
    events.SetListener([this] { Wake(); });
    auto sub = stop.OnCancel([this] { Wake(); });
    MutexLock lock(mu_);
    stop_ = stop;
    for (;;) {
      if (stop.Done() && !deaf_) {
        saw_stop_ = true;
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
          if (*e == Event::kStop) {
            const Clock::time_point until = clock_.Now() + last_report;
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
  bool saw_stop_ = false;
  Context stop_;
};

class Execute : public ::testing::Test {
 protected:
  // Serve in a thread of its own, as the dispatcher calls it.
  void Start() {
    server_ = std::thread([this] { h_.Serve({}, channel_); });
    ASSERT_TRUE(channel_.AwaitReports(2));
    EXPECT_EQ(channel_.Reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus}));
  }
  // Waits until Serve has returned, then lets the loop go and waits for its end.
  void Finish() {
    server_.join();
    loop_.End();
    EXPECT_TRUE(loop_.AwaitEnd());
  }
  // Until a thread waits on the test's clock.
  bool AwaitClockWaiter() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (clock_.Sleepers() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  Clock::duration Elapsed() const { return clock_.Now() - start_; }
  bool AwaitLoopEnd(Clock::duration limit) { return h_.AwaitLoopEnd(limit); }
  // Waits until Serve has returned; the loop may go on.
  void AwaitServe() { server_.join(); }

  ~Execute() override {
    // After a failed expectation too: the loop and Execute are let go.
    loop_.End();
    channel_.Interrupt();
    if (server_.joinable()) server_.join();
  }

  fakes::ManualClock clock_;
  const Clock::time_point start_ = clock_.Now();
  FakeChannel channel_;  // outlives the handler
  ScriptedLoop loop_{clock_};

 private:
  Handler h_{loop_.AsLoop(), clock_};
  std::thread server_;
};

TEST_F(Execute, StopHandsStopToTheLoopAndWaitsForItsEnd) {
  Start();
  channel_.Control(kControlStop);
  Finish();
  EXPECT_EQ(channel_.Reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus,
                                                     kStopPendingStatus, kStoppedStatus}));
  EXPECT_EQ(loop_.Taken(), std::vector<Event>{Event::kStop});
  EXPECT_FALSE(loop_.SawStopSignal());  // it ended on Stop, before the signal
  EXPECT_TRUE(loop_.StopSignal().Done());
}

TEST_F(Execute, StopWaitsForALastReportOfThreeSeconds) {
  loop_.last_report = 3s;
  Start();
  channel_.Control(kControlStop);
  ASSERT_TRUE(loop_.AwaitTaken(1));
  clock_.Advance(2900ms);
  // Still waiting for the loop: nothing more reported.
  EXPECT_EQ(channel_.Reports().size(), 3u);
  clock_.Advance(100ms);
  Finish();
  EXPECT_EQ(channel_.Reports().back(), kStoppedStatus);
  EXPECT_EQ(Elapsed(), 3s);
}

TEST_F(Execute, StopGivesUpAfterFiveSecondsWhenTheQueueStaysFull) {
  loop_.Open(false);  // busy: takes nothing
  Start();
  for (int i = 0; i < 4; ++i) channel_.Control(kControlPowerEvent, kPowerSuspend);
  ASSERT_TRUE(channel_.Handled());
  channel_.Control(kControlStop);
  ASSERT_TRUE(AwaitClockWaiter());
  clock_.Advance(4999ms);
  EXPECT_EQ(channel_.Reports().back(), kStopPendingStatus);
  clock_.Advance(1ms);
  Finish();
  EXPECT_EQ(channel_.Reports().back(), kStoppedStatus);
  EXPECT_TRUE(loop_.Taken().empty());  // Stop never reached it
  EXPECT_TRUE(loop_.SawStopSignal());
}

TEST_F(Execute, StopGivesUpAfterFiveSecondsWhenTheLoopDoesNotEnd) {
  loop_.last_report = 1h;
  Start();
  channel_.Control(kControlStop);
  ASSERT_TRUE(loop_.AwaitTaken(1));
  clock_.Advance(5s);
  Finish();
  EXPECT_EQ(channel_.Reports().back(), kStoppedStatus);
  EXPECT_EQ(Elapsed(), 5s);
}

TEST_F(Execute, AfterStoppedTheLoopIsWaitedForTwoSecondsAtMost) {
  loop_.last_report = 1h;
  Start();
  channel_.Control(kControlStop);
  ASSERT_TRUE(loop_.AwaitTaken(1));
  clock_.Advance(5s);
  AwaitServe();
  ASSERT_EQ(channel_.Reports().back(), kStoppedStatus);

  // The loop is still in its last report: the wait gives up after 2 s.
  std::atomic<int> ended{-1};
  const Clock::time_point due = clock_.Now() + kLoopEndWait;
  std::thread waiter([&] { ended = AwaitLoopEnd(kLoopEndWait) ? 1 : 0; });
  // The loop waits on the clock too, for its hour.
  const auto waits = clock_.AwaitWaiters(2);
  EXPECT_NE(std::find(waits.begin(), waits.end(), due), waits.end());
  clock_.Advance(1999ms);
  EXPECT_EQ(ended.load(), -1);
  clock_.Advance(1ms);
  waiter.join();
  EXPECT_EQ(ended.load(), 0);

  // Once it has ended, at once.
  loop_.End();
  ASSERT_TRUE(loop_.AwaitEnd());
  EXPECT_TRUE(AwaitLoopEnd(kLoopEndWait));
  EXPECT_EQ(Elapsed(), 7s);
}

TEST_F(Execute, ALoopThatEndedInTimeIsNotWaitedFor) {
  Start();
  channel_.Control(kControlStop);
  AwaitServe();
  EXPECT_TRUE(AwaitLoopEnd(kLoopEndWait));
  EXPECT_EQ(Elapsed(), 0s);
}

TEST_F(Execute, ShutdownFiresTheStopSignalAtOnceWithoutStop) {
  Start();
  channel_.Control(kControlShutdown);
  Finish();
  EXPECT_EQ(channel_.Reports(), (std::vector<Status>{kStartPendingStatus, kRunningStatus,
                                                     kShutdownPendingStatus, kStoppedStatus}));
  EXPECT_TRUE(loop_.Taken().empty());
  EXPECT_TRUE(loop_.SawStopSignal());
  EXPECT_EQ(Elapsed(), 0s);
}

TEST_F(Execute, ShutdownWaitsTwoSecondsAtMost) {
  loop_.Deaf(true);
  Start();
  channel_.Control(kControlShutdown);
  ASSERT_TRUE(AwaitClockWaiter());
  clock_.Advance(1999ms);
  EXPECT_EQ(channel_.Reports().back(), kShutdownPendingStatus);
  clock_.Advance(1ms);
  Finish();
  EXPECT_EQ(channel_.Reports().back(), kStoppedStatus);
}

TEST_F(Execute, InterrogateAnswersTheRunningStatus) {
  Start();
  ASSERT_TRUE(channel_.Handled());
  EXPECT_EQ(channel_.Reports().back(), kRunningStatus);
  channel_.Control(kControlStop);
  Finish();
}

TEST_F(Execute, PowerEventsBecomeSleepAndWakeAndAFullQueueDropsThem) {
  loop_.Open(false);
  Start();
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
  for (const auto& r : requests) channel_.Control(r.control, r.type);
  ASSERT_TRUE(channel_.Handled());
  loop_.Open(true);
  ASSERT_TRUE(loop_.AwaitTaken(4));
  EXPECT_EQ(loop_.Taken(),
            (std::vector<Event>{Event::kSleep, Event::kWake, Event::kSleep, Event::kWake}));

  // Room again: the next power event gets through.
  channel_.Control(kControlPowerEvent, kPowerSuspend);
  ASSERT_TRUE(loop_.AwaitTaken(5));
  channel_.Control(kControlStop);
  Finish();
  EXPECT_EQ(loop_.Taken(), (std::vector<Event>{Event::kSleep, Event::kWake, Event::kSleep,
                                               Event::kWake, Event::kSleep, Event::kStop}));
  // Nothing but the interrogate's answer came between running and stopping.
  auto reports = channel_.Reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[2], kRunningStatus);
}

TEST_F(Execute, LoopEndingByItselfStopsWithExitCodeOne) {
  Start();
  loop_.End();
  Finish();
  EXPECT_EQ(channel_.Reports(),
            (std::vector<Status>{kStartPendingStatus, kRunningStatus, Status{kStopped, 0, 1, 0}}));
  EXPECT_TRUE(loop_.StopSignal().Done());
}

}  // namespace
}  // namespace velmora::service
