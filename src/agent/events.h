#pragma once

// What the console and the service tell the reporting loop, and the loop's
// promise about a stop, which the service's stop wait is built on. Small on
// purpose: the service includes it without the rest of the agent.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/thread.h"

namespace velmora::agent {

// What the service or the console tells the loop.
enum class Event : int { kSleep = 0, kWake = 1, kStop = 2 };

// How long the loop's last report may take after Stop, before the loop returns.
inline constexpr std::chrono::milliseconds kStoppingLimit = std::chrono::seconds(3);

// A bounded queue of events. Any thread may put; the loop is the only receiver.
class EventQueue {
 public:
  // capacity: how many events may wait (the console's 1, the service's 4).
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  // Puts without waiting; false when the queue is full.
  bool TryPut(Event e);
  // Waits for room until `deadline` passes on `clock`; false when none came.
  bool PutUntil(Event e, Clock::time_point deadline, const Clock& clock = SystemClock());
  std::optional<Event> TryTake();
  // fn runs (in the putting thread) after every put; the loop uses it to wake up.
  void SetListener(std::function<void()> fn);

 private:
  Mutex mu_;
  CondVar space_;
  std::deque<Event> queue_ GUARDED_BY(mu_);  // filled by the putting threads, emptied by the loop's
  std::function<void()> listener_ GUARDED_BY(mu_);
  const std::size_t capacity_;
};

}  // namespace velmora::agent
