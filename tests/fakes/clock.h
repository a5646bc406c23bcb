#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace velmora::fakes {

// A clock that moves only when the test says so: Advance moves its steady and its
// wall time alike, SetWall changes the date alone. Waiters look at it again every
// millisecond of real time, so Advance needs no hand-shake with them; Sleep returns
// once the test has advanced the clock far enough.
//
// A test learns what the code under test waits for with AwaitWaiters: the times
// that threads wait for, each having looked at the clock after AwaitWaiters was
// called (so it saw the present time and found it not yet due). Since waiters
// look again every millisecond, one that still waits is seen at once; one that
// has moved on is not.
class ManualClock final : public Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  // 2026-05-01T12:00:00Z, the tests' usual moment.
  static constexpr Wall kWallStart = Wall(std::chrono::seconds(1'777'636'800));

  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1),
                       Wall wall = kWallStart)
      : now_(start), wall_(wall) {}

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Wall WallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  void Advance(duration d) { Move(d); }
  void SetWall(Wall wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }

  bool WaitUntil(MutexLock& lock, CondVar& cv, time_point until) const override {
    if (!Enter(until)) return true;
    ++sleepers_;
    const bool notified =
        cv.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::no_timeout;
    --sleepers_;
    return Leave(until, notified);
  }

  void Sleep(duration d) const override {
    if (advance_on_sleep_) {
      Move(d);
      return;
    }
    const time_point until = Now() + d;
    ++sleepers_;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    while (Enter(until)) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
      if (Leave(until, false)) break;
    }
    --sleepers_;
  }

  // How many threads wait on this clock right now.
  int Sleepers() const { return sleepers_.load(); }

  // For code that only sleeps in the test's own thread (polls): Sleep moves the
  // clock on by its duration and returns at once.
  void AdvanceOnSleep(bool on) { advance_on_sleep_ = on; }

  // Waits until at least n threads wait on this clock having looked at it since
  // this call began, and gives the times they wait for, earliest first. The
  // real-time bound only keeps a broken test from hanging.
  std::vector<time_point> AwaitWaiters(
      std::size_t n = 1, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    const std::uint64_t since = looks_;
    std::vector<time_point> out;
    seen_.wait_for(lock, bound, [&] {
      out.clear();
      for (const auto& [thread, w] : waiters_) {
        if (w.look > since) out.push_back(w.until);
      }
      return out.size() >= n;
    });
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Both clocks move on together.
  void Move(duration d) const {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  // False when until has come; otherwise records the waiter.
  bool Enter(time_point until) const {
    {
      std::lock_guard lock(mu_);
      if (now_ >= until) {
        waiters_.erase(std::this_thread::get_id());
        return false;
      }
      waiters_[std::this_thread::get_id()] = Waiter{until, ++looks_};
    }
    seen_.notify_all();
    return true;
  }
  // True when until has come. A notified waiter goes about its business.
  bool Leave(time_point until, bool notified) const {
    std::lock_guard lock(mu_);
    const bool due = now_ >= until;
    if (due || notified) waiters_.erase(std::this_thread::get_id());
    return due;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  mutable time_point now_;
  mutable Wall wall_;
  struct Waiter {
    time_point until;
    std::uint64_t look;  // which look at the clock this was
  };
  // Guarded by mu_.
  mutable std::map<std::thread::id, Waiter> waiters_;
  mutable std::uint64_t looks_ = 0;
  std::atomic<bool> advance_on_sleep_{false};
  mutable std::atomic<int> sleepers_{0};
};

}  // namespace velmora::fakes
