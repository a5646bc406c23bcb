#include "base/thread.h"

namespace velmora {

CondVar::time_point CondVar::SteadyDeadlineAfter(std::chrono::steady_clock::duration d) {
  const time_point now = std::chrono::steady_clock::now();
  if (d >= time_point::max() - now) return time_point::max();
  return now + d;
}

std::cv_status CondVar::wait_until(MutexLock& lock, time_point until) {
  if (std::chrono::steady_clock::now() >= until) return std::cv_status::timeout;
  Block(lock, until);
  // The clock alone tells a time-out: the platform's wait may end a little early,
  // or in slices when `until` is far.
  return std::chrono::steady_clock::now() >= until ? std::cv_status::timeout
                                                   : std::cv_status::no_timeout;
}

Thread::~Thread() { join(); }

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

}  // namespace velmora
