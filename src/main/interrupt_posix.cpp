#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "main/interrupt.h"

namespace velmora::cli {

namespace {

sigset_t Interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// What the one waiting thread does with an interrupt: before the subscription it
// ends the process the way the signal would have; afterwards the first runs the
// subscriber and the rest are swallowed.
struct Waiter {
  std::once_flag started;
  std::mutex mu;
  std::function<void()> on_first;  // empty until OnFirstInterrupt
  bool fired = false;
};

// Lives as long as the process: its thread is never joined.
Waiter& TheWaiter() {
  static Waiter* w = new Waiter;
  return *w;
}

[[noreturn]] void EndBy(int sig) {
  // The default action, as if nothing had held the signal back: this thread
  // takes it unblocked, so the process ends with the signal's own status.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached
}

void StartWaiter() {
  Waiter& w = TheWaiter();
  std::call_once(w.started, [&w] {
    sigset_t set = Interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, &w] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::function<void()> fn;
        {
          std::lock_guard lock(w.mu);
          // Start-up (the settings read, the readers) may hang on something outside;
          // an interrupt then must end the process.
          if (!w.on_first) EndBy(sig);
          if (w.fired) continue;
          w.fired = true;
          fn = w.on_first;
        }
        fn();
      }
    }).detach();
  });
}

}  // namespace

void HoldInterrupts() { StartWaiter(); }

void OnFirstInterrupt(std::function<void()> on_first) {
  StartWaiter();
  Waiter& w = TheWaiter();
  std::lock_guard lock(w.mu);
  w.on_first = on_first ? std::move(on_first) : [] {};
}

}  // namespace velmora::cli
