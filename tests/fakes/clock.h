#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace velmora::fakes {

// A clock that moves only when the test says so. Waiters look at it again every
// millisecond of real time, so Advance needs no hand-shake with them; Sleep returns
// once the test has advanced the clock far enough. sleepers() tells a test that a
// thread is waiting on this clock, so it can advance without racing it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) const override {
    if (Now() >= until) return true;
    ++sleepers_;
    cv.wait_for(lock, std::chrono::milliseconds(1));
    --sleepers_;
    return Now() >= until;
  }

  void Sleep(duration d) const override {
    if (advanceOnSleep_) {
      std::lock_guard lock(mu_);
      now_ += d;
      return;
    }
    time_point until = Now() + d;
    ++sleepers_;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    while (Now() < until) cv.wait_for(lock, std::chrono::milliseconds(1));
    --sleepers_;
  }

  // How many threads wait on this clock right now.
  int sleepers() const { return sleepers_.load(); }

  // For code that only sleeps in the test's own thread (polls): Sleep moves the
  // clock on by its duration and returns at once.
  void AdvanceOnSleep(bool on) { advanceOnSleep_ = on; }

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  std::atomic<bool> advanceOnSleep_{false};
  mutable std::atomic<int> sleepers_{0};
};

}  // namespace velmora::fakes
