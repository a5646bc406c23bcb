#include "agent/events.h"

#include <mutex>

namespace velmora::agent {

void EventQueue::Put(Event e) {
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
}

bool EventQueue::TryPut(Event e) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(e);
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

bool EventQueue::PutUntil(Event e, velmora::Clock::time_point deadline,
                          const velmora::Clock& clock) {
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    while (queue_.size() >= capacity_) {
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
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    e = queue_.front();
    queue_.pop_front();
  }
  space_.notify_one();
  return e;
}

void EventQueue::SetListener(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  listener_ = std::move(fn);
}

}  // namespace velmora::agent
