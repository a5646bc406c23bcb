#include <process.h>
#include <stdlib.h>
#include <windows.h>

#include <memory>

#include "base/os_error.h"
#include "base/thread.h"

namespace velmora {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*) &&
              alignof(CONDITION_VARIABLE) <= alignof(void*));

// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are both all zero, which is what the
// members start as.
PSRWLOCK Srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
PCONDITION_VARIABLE Condition(void*& p) { return reinterpret_cast<PCONDITION_VARIABLE>(&p); }

// The longest one wait of the system that is not INFINITE.
constexpr auto kLongestWait = std::chrono::milliseconds(INFINITE - 1);

// How long one system wait may take to reach `until`: rounded up to whole
// milliseconds (so a wait never ends just before its time and spins), at most
// kLongestWait (a longer wait is made of several).
DWORD WaitMs(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return 0;
  const auto left = until - now;
  if (left >= kLongestWait) return static_cast<DWORD>(kLongestWait.count());
  return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// What a new thread starts with: its function, owned until it has run.
unsigned __stdcall ThreadMain(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> fn(
      static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(Srw(srw_)); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(Srw(srw_)) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(Srw(srw_)); }

void CondVar::notify_one() noexcept { WakeConditionVariable(Condition(cv_)); }
void CondVar::notify_all() noexcept { WakeAllConditionVariable(Condition(cv_)); }

void CondVar::wait(MutexLock& lock) {
  SleepConditionVariableSRW(Condition(cv_), Srw(lock.mu_.srw_), INFINITE, 0);
}

void CondVar::Block(MutexLock& lock, time_point until) {
  // A time-out, a notification and no reason at all end it alike: the caller
  // looks at the clock.
  SleepConditionVariableSRW(Condition(cv_), Srw(lock.mu_.srw_), WaitMs(until), 0);
}

// _beginthreadex rather than CreateThread: msvcrt then sets up the thread's own
// data (errno, buffers of the string functions) before the thread runs, so a lack
// of memory fails here instead of ending the process inside the thread at its
// first C library call; the data goes when the thread ends either way.
Error Thread::Start(std::move_only_function<void()> fn) {
  if (joinable_) join();
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  // _beginthreadex leaves the system's code in _doserrno when CreateThread
  // failed; when its own allocation did, there is none.
  _doserrno = 0;
  const std::uintptr_t h = _beginthreadex(nullptr, 0, &ThreadMain, owned.get(), 0, nullptr);
  if (h == 0) {
    const unsigned long code = _doserrno != 0 ? _doserrno : ERROR_NOT_ENOUGH_MEMORY;
    std::string words = SystemMessage(code);
    if (words.empty()) words = "system error " + std::to_string(code);
    return Error("couldn't start a thread: " + words);
  }
  (void)owned.release();  // the thread's now
  handle_ = h;
  joinable_ = true;
  return {};
}

void Thread::join() {
  if (!joinable_) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  handle_ = 0;
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
  joinable_ = false;
}

ThreadId CurrentThreadId() noexcept { return GetCurrentThreadId(); }

void SleepUntil(std::chrono::steady_clock::time_point until) {
  // Sleep may end a little before its time (the system's tick): sleep again then.
  while (std::chrono::steady_clock::now() < until) Sleep(WaitMs(until));
}

}  // namespace velmora
