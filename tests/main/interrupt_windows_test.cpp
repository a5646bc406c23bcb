#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "main/interrupt.h"

namespace velmora::cli {
namespace {

// Each case runs in a child process: the subscription lasts as long as the
// process. The child's exit status says how it went.
enum Outcome : int {
  kFine = 7,
  kFirstNotSignalled,
  kFirstNotRun,
  kWaiterStayed,
  kSecondNotSignalled,
  kSecondSetAnotherEvent,
  kRunTwice,
};

// Waits up to 20 s for a condition that another thread makes true.
template <class Pred>
bool Await(Pred done) {
  const ULONGLONG until = GetTickCount64() + 20000;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    Sleep(1);
  }
  return true;
}

[[noreturn]] void SecondInterruptAfterTheFirstHasRun() {
  static std::atomic<int> runs{0};
  static std::atomic<HANDLE> waiter{nullptr};
  OnFirstInterrupt([] {
    // The waiting thread itself, so the test can tell when it has gone.
    waiter = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    ++runs;
  });
  if (!SignalInterrupt()) std::_Exit(kFirstNotSignalled);
  if (!Await([] { return runs.load() == 1; })) std::_Exit(kFirstNotRun);
  // Once the waiter has ended, whatever it held has gone with it.
  if (WaitForSingleObject(waiter.load(), 20000) != WAIT_OBJECT_0) std::_Exit(kWaiterStayed);
  // A handle made now takes a freed place in the handle table, as a closed
  // interrupt event's would be.
  HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!SignalInterrupt()) std::_Exit(kSecondNotSignalled);
  if (WaitForSingleObject(unrelated, 0) != WAIT_TIMEOUT) std::_Exit(kSecondSetAnotherEvent);
  if (runs.load() != 1) std::_Exit(kRunTwice);
  std::_Exit(kFine);
}

TEST(Interrupts, BeforeTheSubscriptionNothingIsSignalled) { EXPECT_FALSE(SignalInterrupt()); }

TEST(Interrupts, ASecondCtrlCStillSetsTheInterruptsOwnEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SecondInterruptAfterTheFirstHasRun(), ::testing::ExitedWithCode(kFine), "");
}

}  // namespace
}  // namespace velmora::cli
