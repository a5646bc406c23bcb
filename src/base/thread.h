#pragma once

// The product's threads, locks and waits: one interface on both builds. On Windows
// they are the system's own (SRW locks, condition variables, _beginthreadex), so the
// exe carries no POSIX-threads layer; natively they are thin wrappers of the C++
// library's and pthreads' types. The stand-ins of standard types keep the standard
// member names, so std::lock_guard and std::scoped_lock take a Mutex. Only the
// members' storage differs between the builds, never a signature.
//
// Locks say what they guard: a member that a Mutex guards is GUARDED_BY it, a
// function that wants it held REQUIRES it, and code that holds it does so through a
// MutexLock. Clang checks that (tools/lint builds with -Wthread-safety as an
// error); other compilers see no attributes.

#include <atomic>
#include <chrono>
#include <condition_variable>  // std::cv_status
#include <cstdint>
#include <functional>
#include <mutex>  // std::mutex natively; std::lock_guard and std::scoped_lock take a Mutex
#include <new>
#include <utility>

#include "base/error.h"

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or a scoped holder of one.
#define CAPABILITY(x) VELMORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(guarded_by(x))
// A function called with the lock held, and returning with it held.
#define REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes, tries to take or lets go of the lock.
#define ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace velmora {

// A lock that is not recursive (locking it twice in one thread deadlocks). Free
// when made; constant-initialised, so it may be a static without a guard.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept ACQUIRE();
  // True when the lock was free and is now held.
  bool try_lock() noexcept TRY_ACQUIRE(true);
  void unlock() noexcept RELEASE();

 private:
  friend class CondVar;
#if defined(_WIN32)
  void* srw_ = nullptr;  // an SRWLOCK (one pointer, zero when free)
#else
  std::mutex mu_;
#endif
};

// Holds a Mutex from its making to its end (or from Lock to Unlock), and says so
// to the thread-safety analysis, which std::unique_lock does not. CondVar waits
// with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the lock go before the scope ends, and takes it again.
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a Mutex. Every wait may also end for no reason (as the
// standard one's), so callers wait for a condition, not for a notification.
class CondVar {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  CondVar() noexcept = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  // Releases lock while it waits and holds it again on return.
  void wait(MutexLock& lock);
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }

  // Waits until notified or `until` has passed on the steady clock: timeout when
  // it has (at once, without releasing lock, when it had already). A far time
  // point waits as long as it takes, never forever by an overflow.
  std::cv_status wait_until(MutexLock& lock, time_point until);
  // pred(), after waiting for it until `until` at the longest.
  template <class Pred>
  bool wait_until(MutexLock& lock, time_point until, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, DeadlineAfter(d));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return wait_until(lock, DeadlineAfter(d), std::move(pred));
  }

  // Now plus d on the steady clock: now for d <= 0, the clock's last time point
  // when the sum would not fit.
  template <class Rep, class Period>
  static time_point DeadlineAfter(const std::chrono::duration<Rep, Period>& d) {
    using Steady = std::chrono::steady_clock::duration;
    using Given = std::chrono::duration<Rep, Period>;
    if (d <= Given::zero()) return SteadyDeadlineAfter(Steady::zero());
    // In the caller's unit, rounded down, the longest wait the clock can hold.
    if (d >= std::chrono::duration_cast<Given>(Steady::max())) return time_point::max();
    return SteadyDeadlineAfter(std::chrono::ceil<Steady>(d));
  }

 private:
  static time_point SteadyDeadlineAfter(std::chrono::steady_clock::duration d);
  // One wait of the platform: until notified, `until` or no reason; lock held on
  // entry and return.
  void Block(MutexLock& lock, time_point until);

#if defined(_WIN32)
  void* cv_ = nullptr;  // a CONDITION_VARIABLE (one pointer, zero when made)
#else
  std::condition_variable cv_;
#endif
};

// A thread of the process, joined when its owner lets it go (like std::jthread)
// unless detached.
class Thread {
 public:
  Thread() noexcept = default;
  // Joins the thread if it is still joinable.
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Joins the thread this held, then takes other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn in a new thread (joining the one this held first). Fails with
  // "couldn't start a thread: <the system's words>" when the system makes none;
  // fn is then destroyed without having run.
  [[nodiscard]] Error Start(std::move_only_function<void()> fn);

  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Never from the thread itself.
  void join();
  // Lets the thread run on alone: it owns its function and ends by itself.
  void detach();

 private:
  std::uintptr_t handle_ = 0;  // a HANDLE on Windows, a pthread_t elsewhere
  bool joinable_ = false;
};

// Names the calling thread among those that run; never 0.
using ThreadId = std::uint64_t;
ThreadId CurrentThreadId() noexcept;

// Blocks the calling thread until `until` has passed on the steady clock.
void SleepUntil(std::chrono::steady_clock::time_point until);
template <class Rep, class Period>
void SleepFor(const std::chrono::duration<Rep, Period>& d) {
  SleepUntil(CondVar::DeadlineAfter(d));
}

// Runs a function once for all threads: the first caller runs it, the others wait
// for it to end. Constant-initialised, so it may be a static without a guard.
class OnceFlag {
 public:
  constexpr OnceFlag() noexcept = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  template <class Fn>
  friend void CallOnce(OnceFlag& flag, Fn&& fn);
  std::atomic<bool> done_{false};
  Mutex mu_;
};

template <class Fn>
void CallOnce(OnceFlag& flag, Fn&& fn) {
  if (flag.done_.load(std::memory_order_acquire)) return;
  MutexLock lock(flag.mu_);
  if (flag.done_.load(std::memory_order_relaxed)) return;
  std::forward<Fn>(fn)();
  flag.done_.store(true, std::memory_order_release);
}

// A value made by its first user and kept, never destroyed, for the rest of the
// process (so a detached thread may still use it at exit). A function-local
// `static constinit Lazy<T>` is constant-initialised and has nothing to destroy, so
// it needs no guard, unlike a function-local static T.
template <class T>
class Lazy {
 public:
  constexpr Lazy() noexcept = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The value, made by make() on the first call.
  template <class Make>
  T& Get(Make&& make) {
    CallOnce(once_, [&] { ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)()); });
    return *std::launder(reinterpret_cast<T*>(storage_));
  }

 private:
  OnceFlag once_;
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

}  // namespace velmora
