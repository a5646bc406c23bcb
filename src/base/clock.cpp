#include "base/clock.h"

#include <thread>

namespace velmora {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point until) const override {
    return cv.wait_until(lock, until) == std::cv_status::timeout || Now() >= until;
  }
  void Sleep(duration d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

const Clock& SteadyClock() {
  static const Steady clock;
  return clock;
}

}  // namespace velmora
