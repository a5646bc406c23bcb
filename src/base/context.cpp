#include "base/context.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace velmora {

struct Context::State {
  Mutex mu;
  CondVar cv;  // running_id changed
  bool cancelled = false;
  Error err;
  std::optional<Clock::time_point> deadline;  // already the nearest of the chain
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;  // the callback being called, outside the lock (0: none)
  ThreadId running_thread = 0;
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    s->err = err;
    children.swap(s->children);
  }
  // One callback at a time leaves the map under the lock, so a subscription
  // dropped meanwhile is still found there and never called.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (s->callbacks.empty()) break;
      auto first = s->callbacks.begin();
      fn = std::move(first->second);
      s->running_id = first->first;
      s->running_thread = CurrentThreadId();
      s->callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(s->mu);
      s->running_id = 0;
    }
    s->cv.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, err);
  }
}

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  if (!parent) {
    child->deadline = deadline;
    return child;
  }
  Error err;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    if (parent->cancelled) {
      err = parent->err;
    } else {
      // Drop children that are gone, so a long-lived parent stays small.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (err) CancelState(child, err);
  return child;
}

}  // namespace

const Error& Context::Canceled() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("context canceled"); });
}

const Error& Context::DeadlineExceeded() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("context deadline exceeded"); });
}

Context Context::WithCancel() const { return Context(MakeChild(state_, std::nullopt)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  return Context(MakeChild(state_, deadline));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithoutCancel() const { return Context(MakeChild(nullptr, std::nullopt)); }

void Context::Cancel() const {
  if (state_) CancelState(state_, Canceled());
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return state_->err;
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      sub.state_ = state_;
      return sub;
    }
  }
  fn();
  return sub;
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!state_ || id_ == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Not registered any more: it has run, or it runs right now. Wait for it to end
  // unless this is its own thread (a callback that drops its own subscription).
  if (state_->running_id == id_ && state_->running_thread != CurrentThreadId()) {
    state_->cv.wait(lock, [&] { return state_->running_id != id_; });
  }
}

}  // namespace velmora
