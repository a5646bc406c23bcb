#pragma once

#include <chrono>
#include <mutex>

#include "base/thread.h"

namespace velmora {

// The time that the loop's timer, the service's waits and the status polls run on.
// The product uses SteadyClock(); tests drive a ManualClock (tests/fakes/clock.h),
// so no test waits out a product constant. Safe to use from any thread.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point Now() const = 0;

  // Waits on cv, with `lock` held on entry and on return, until cv is notified or
  // `until` has passed on this clock; may also return early for no reason, like
  // CondVar::wait_until. True when `until` has passed.
  virtual bool WaitUntil(std::unique_lock<Mutex>& lock, CondVar& cv, time_point until) const = 0;

  // Blocks the calling thread for d on this clock.
  virtual void Sleep(duration d) const = 0;
};

// The steady clock of the system.
const Clock& SteadyClock();

}  // namespace velmora
