#pragma once

#include <chrono>

#include "base/thread.h"

namespace velmora {

// The product's time, in one seam: the steady time that the loop's timer, the
// service's waits and the status polls run on, and the wall time that reports and
// log lines are dated with. The product uses SystemClock(); tests drive a
// ManualClock (tests/fakes/clock.h), so no test waits out a product constant or
// depends on today's date. Safe to use from any thread.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The steady time, which only moves forward whatever the date does.
  virtual time_point Now() const = 0;
  // The date and time of day.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;

  // Waits on cv, with `lock` held on entry and on return, until cv is notified or
  // `until` has passed on this clock; may also return early for no reason, like
  // CondVar::wait_until. True when `until` has passed.
  virtual bool WaitUntil(MutexLock& lock, CondVar& cv, time_point until) const = 0;

  // Blocks the calling thread for d on this clock.
  virtual void Sleep(duration d) const = 0;
};

// The system's steady and wall clocks.
const Clock& SystemClock();

}  // namespace velmora
