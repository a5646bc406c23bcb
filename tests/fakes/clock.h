#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace velmora::fakes {

// A clock that moves only when the test says so. Waiters look at it again every
// millisecond of real time, so Advance needs no hand-shake with them; Sleep returns
// once the test has advanced the clock far enough.
//
// A test learns what the code under test waits for with AwaitWaiters: the times
// that threads wait for, each having looked at the clock since the last Advance
// (so it saw the present time and found it not yet due). A wait that a
// notification ends, or that reaches its time, no longer counts.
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
    waiters_.clear();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) const override {
    if (!enter(until)) return true;
    ++sleepers_;
    const bool notified =
        cv.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::no_timeout;
    --sleepers_;
    return leave(until, notified);
  }

  void Sleep(duration d) const override {
    if (advanceOnSleep_) {
      std::lock_guard lock(mu_);
      now_ += d;
      waiters_.clear();
      return;
    }
    const time_point until = Now() + d;
    ++sleepers_;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    while (enter(until)) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
      if (leave(until, false)) break;
    }
    --sleepers_;
  }

  // How many threads wait on this clock right now.
  int sleepers() const { return sleepers_.load(); }

  // For code that only sleeps in the test's own thread (polls): Sleep moves the
  // clock on by its duration and returns at once.
  void AdvanceOnSleep(bool on) { advanceOnSleep_ = on; }

  // Waits until at least n threads wait on this clock having seen its present
  // time, and gives the times they wait for, earliest first. The real-time bound
  // only keeps a broken test from hanging.
  std::vector<time_point> AwaitWaiters(
      std::size_t n = 1, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    seen_.wait_for(lock, bound, [&] { return waiters_.size() >= n; });
    std::vector<time_point> out;
    for (const auto& [thread, until] : waiters_) out.push_back(until);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // False when until has come; otherwise records the waiter.
  bool enter(time_point until) const {
    {
      std::lock_guard lock(mu_);
      if (now_ >= until) {
        waiters_.erase(std::this_thread::get_id());
        return false;
      }
      waiters_[std::this_thread::get_id()] = until;
    }
    seen_.notify_all();
    return true;
  }
  // True when until has come. A notified waiter goes about its business.
  bool leave(time_point until, bool notified) const {
    std::lock_guard lock(mu_);
    const bool due = now_ >= until;
    if (due || notified) waiters_.erase(std::this_thread::get_id());
    return due;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  mutable time_point now_;
  mutable std::map<std::thread::id, time_point> waiters_;  // guarded by mu_
  std::atomic<bool> advanceOnSleep_{false};
  mutable std::atomic<int> sleepers_{0};
};

}  // namespace velmora::fakes
