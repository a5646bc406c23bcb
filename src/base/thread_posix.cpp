/*
 * Implements the locks, waits and threads over the C++ library's types and pthreads. Start passes
 * a heap-held function to ThreadMain through pthread_create's single pointer, and join or detach
 * later gives up the handle. Both condition waits borrow the std::mutex that the caller's
 * MutexLock already holds.
 */
#include <pthread.h>

#include <memory>
#include <string>
#include <thread>

#include "base/os_error.h"
#include "base/thread.h"

namespace velmora {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

// What a new thread starts with: its function, owned until it has run.
void* ThreadMain(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> fn(
      static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

pthread_t AsThread(std::uintptr_t h) { return static_cast<pthread_t>(h); }

}  // namespace

void Mutex::lock() noexcept { mu_.lock(); }
bool Mutex::try_lock() noexcept { return mu_.try_lock(); }
void Mutex::unlock() noexcept { mu_.unlock(); }

void CondVar::notify_one() noexcept { cv_.notify_one(); }
void CondVar::notify_all() noexcept { cv_.notify_all(); }

// The standard condition variable waits on the std::mutex inside Mutex; the lock
// stays with the caller's MutexLock throughout.
void CondVar::wait(MutexLock& lock) {
  // Adopts the mutex without locking it again; the release after the wait keeps inner's destructor
  // from unlocking what the MutexLock still holds.
  std::unique_lock<std::mutex> inner(lock.mu_.mu_, std::adopt_lock);
  cv_.wait(inner);
  (void)inner.release();
}

void CondVar::Block(MutexLock& lock, time_point until) {
  std::unique_lock<std::mutex> inner(lock.mu_.mu_, std::adopt_lock);
  // The result is dropped because the public wait_until judges a time-out by the clock.
  cv_.wait_until(inner, until);
  (void)inner.release();
}

Error Thread::Start(std::move_only_function<void()> fn) {
  if (joinable_) join();
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  pthread_t t{};
  // pthread_create returns its error number instead of setting errno; on failure owned still frees
  // the function.
  if (const int err = pthread_create(&t, nullptr, &ThreadMain, owned.get()); err != 0) {
    std::string words = SystemMessage(static_cast<unsigned long>(err));
    if (words.empty()) words = "system error " + std::to_string(err);
    return Error("couldn't start a thread: " + words);
  }
  (void)owned.release();  // the thread's now
  handle_ = static_cast<std::uintptr_t>(t);
  joinable_ = true;
  return {};
}

void Thread::join() {
  // Makes join harmless on an empty, moved-from or detached Thread, which the destructor relies
  // on.
  if (!joinable_) return;
  pthread_join(AsThread(handle_), nullptr);
  handle_ = 0;
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(AsThread(handle_));
  handle_ = 0;
  joinable_ = false;
}

ThreadId CurrentThreadId() noexcept { return static_cast<ThreadId>(pthread_self()); }

void SleepUntil(std::chrono::steady_clock::time_point until) {
  std::this_thread::sleep_until(until);
}

}  // namespace velmora
