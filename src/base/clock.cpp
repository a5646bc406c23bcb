/*
 * Implements Clock on the standard steady and wall clocks, with one instance shared by all
 * callers.
 */
#include "base/clock.h"

namespace velmora {

namespace {

class System final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(MutexLock& lock, CondVar& cv, time_point until) const override {
    // False covers a notification and a spurious wake-up alike, so callers must check their
    // condition again.
    return cv.wait_until(lock, until) == std::cv_status::timeout;
  }
  void Sleep(duration d) const override { SleepFor(d); }
};

}  // namespace

const Clock& SystemClock() {
  static constinit Lazy<System> clock;
  return clock.Get([] { return System(); });
}

}  // namespace velmora
