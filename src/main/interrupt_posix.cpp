#include <pthread.h>
#include <signal.h>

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

}  // namespace

void HoldInterrupts() {
  sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnFirstInterrupt(std::function<void()> on_first) {
  // Blocked in every thread (HoldInterrupts); this one thread takes them all.
  sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(on_first)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        fn();
      }
    }
  }).detach();
}

}  // namespace velmora::cli
