#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora {

// Cancellation plus deadline for every operation that waits on the network or on
// the loop. A Context is a cheap shared handle; copies refer to the same context.
// A derived context ends no later than its parent, except WithoutCancel().
// Deadlines are on the steady clock. All members are safe to call from any thread.
class Context {
 public:
  struct State;

  // The background context: never cancelled, no deadline.
  Context() = default;

  // A child that ends when this one ends or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends at the given moment (or this one's deadline, if nearer).
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  // A context that this one's end does not reach (for a last report sent after the
  // loop's context has ended). It has no deadline until one is derived from it.
  Context WithoutCancel() const;

  // Ends this context and every context derived from it. Idempotent; a no-op on
  // the background context.
  void Cancel() const;

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // No failure while the context runs; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  // The nearest deadline of this context and its parents, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<std::chrono::steady_clock::duration> Remaining() const;

  // Runs fn once when the context is cancelled (by Cancel() on it or a parent), at
  // once in this thread when it already is. Deadlines do not call fn: a blocking
  // call bounds its own wait by Deadline(). Destroying the subscription unregisters
  // fn and waits for a call of it that is under way in another thread.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    std::shared_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  // The two errors a context ends with, recognised by identity (Error::Is).
  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmora
