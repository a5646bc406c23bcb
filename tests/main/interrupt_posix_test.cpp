#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "main/interrupt.h"

namespace velmora::cli {
namespace {

using namespace std::chrono_literals;

// Held interrupts used to wait for the subscription, so a start-up that hung (a
// FIFO as the settings file) could be ended by SIGKILL only. Each case runs in a
// child process; one that outlives its interrupt by a minute ends with status 3.
[[noreturn]] void Interrupted(int sig, bool subscribe) {
  HoldInterrupts();
  std::thread([] {}).join();  // a thread started meanwhile holds them too
  if (subscribe) OnFirstInterrupt([] { std::_Exit(7); });
  ::kill(::getpid(), sig);
  std::this_thread::sleep_for(60s);
  std::_Exit(3);
}

TEST(Interrupts, BeforeTheSubscriptionOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Interrupted(SIGINT, false), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(Interrupted(SIGTERM, false), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Interrupts, AfterTheSubscriptionTheFirstGoesToTheSubscriber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Interrupted(SIGINT, true), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(Interrupted(SIGTERM, true), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace velmora::cli
