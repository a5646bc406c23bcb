#include "base/context.h"

#include <map>
#include <vector>

#include "base/thread.h"

namespace velmora {

using std::chrono::steady_clock;

struct Context::State {
  explicit State(std::optional<steady_clock::time_point> nearest) : deadline(nearest) {}

  // Already the nearest of the chain; set when made, so it needs no lock.
  const std::optional<steady_clock::time_point> deadline;
  Mutex mu;
  CondVar cv;  // running_id changed
  bool cancelled GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  // The callback being called, outside the lock (0: none), and by which thread.
  std::uint64_t running_id GUARDED_BY(mu) = 0;
  ThreadId running_thread GUARDED_BY(mu) = 0;
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    MutexLock lock(s->mu);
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
      MutexLock lock(s->mu);
      if (s->callbacks.empty()) break;
      auto first = s->callbacks.begin();
      fn = std::move(first->second);
      s->running_id = first->first;
      s->running_thread = CurrentThreadId();
      s->callbacks.erase(first);
    }
    fn();
    {
      MutexLock lock(s->mu);
      s->running_id = 0;
    }
    s->cv.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, err);
  }
}

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<steady_clock::time_point> deadline) {
  std::optional<steady_clock::time_point> nearest = parent ? parent->deadline : std::nullopt;
  if (deadline && (!nearest || *deadline < *nearest)) nearest = deadline;
  auto child = std::make_shared<Context::State>(nearest);
  if (!parent) return child;
  Error err;
  {
    MutexLock lock(parent->mu);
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

Context Context::WithDeadline(steady_clock::time_point deadline) const {
  return Context(MakeChild(state_, deadline));
}

Context Context::WithTimeout(steady_clock::duration timeout) const {
  return WithDeadline(steady_clock::now() + timeout);
}

Context Context::WithoutCancel() const { return Context(MakeChild(nullptr, std::nullopt)); }

void Context::Cancel() const {
  if (state_) CancelState(state_, Canceled());
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  MutexLock lock(state_->mu);
  if (state_->cancelled) return state_->err;
  if (state_->deadline && steady_clock::now() >= *state_->deadline) return DeadlineExceeded();
  return {};
}

std::optional<steady_clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<steady_clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - steady_clock::now();
  return left < steady_clock::duration::zero() ? steady_clock::duration::zero() : left;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  {
    MutexLock lock(state_->mu);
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
  MutexLock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Not registered any more: it has run, or it runs right now. Wait for it to end
  // unless this is its own thread (a callback that drops its own subscription).
  if (state_->running_id == id_ && state_->running_thread != CurrentThreadId()) {
    while (state_->running_id == id_) state_->cv.wait(lock);
  }
}

}  // namespace velmora
