#include "base/clock.h"

namespace velmora {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<Mutex>& lock, CondVar& cv, time_point until) const override {
    return cv.wait_until(lock, until) == std::cv_status::timeout;
  }
  void Sleep(duration d) const override { SleepFor(d); }
};

}  // namespace

const Clock& SteadyClock() {
  static constinit Lazy<Steady> clock;
  return clock.Get([] { return Steady(); });
}

}  // namespace velmora
