/*
 * A locked first-in, first-out queue: a successful put calls the listener, and a take frees a slot
 * for a waiting PutUntil.
 */
#include "agent/events.h"

namespace velmora::agent {

bool EventQueue::TryPut(Event e) {
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(e);
    // Copied under the lock and called after it, so the listener runs without mu_ held.
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

bool EventQueue::PutUntil(Event e, Clock::time_point deadline, const Clock& clock) {
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    while (queue_.size() >= capacity_) {
      // Size is checked again after a timeout, so room made right at the deadline still counts.
      if (clock.WaitUntil(lock, space_, deadline) && queue_.size() >= capacity_) return false;
    }
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

std::optional<Event> EventQueue::TryTake() {
  std::optional<Event> e;
  {
    MutexLock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    e = queue_.front();
    queue_.pop_front();
  }
  space_.notify_one();
  return e;
}

void EventQueue::SetListener(std::function<void()> fn) {
  // A put that already copied the old listener may still call it after this returns.
  MutexLock lock(mu_);
  listener_ = std::move(fn);
}

}  // namespace velmora::agent
