// What the C++ runtime gives every thread, which on Windows src/runtime's hooks
// serve (hooks_windows.cpp): static locals made once, thread_local variables of
// each thread's own, and the clocks. The same on every compiler, so these stay
// when the hooks go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "fakes/threads.h"

namespace velmora {
namespace {

using Steady = std::chrono::steady_clock;
using fakes::Gate;
using fakes::Threads;

TEST(Runtime, StaticLocalIsMadeOnceAmongThreads) {
  constexpr int kThreads = 8;
  static std::atomic<int> made{0};
  struct Slow {
    std::string text;
    explicit Slow(Gate& g) : text("made") {
      ++made;
      g.Wait();  // the other threads arrive meanwhile, if they will
    }
  };
  Gate start;
  Gate finish;
  std::vector<const Slow*> got(kThreads, nullptr);
  Threads threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.Start([&, i] {
      start.Wait();
      static const Slow s(finish);
      got[static_cast<std::size_t>(i)] = &s;
    });
  }
  start.Open();
  finish.Open();
  threads.JoinAll();
  EXPECT_EQ(made.load(), 1);
  for (const Slow* p : got) {
    ASSERT_EQ(p, got[0]);
    EXPECT_EQ(p->text, "made");
  }
}

// At namespace scope, so each thread makes its own on first use.
thread_local int counter = 7;
thread_local std::string name = "initial";

TEST(Runtime, ThreadLocalsAreEachThreadsOwn) {
  counter += 1;
  name += " main";
  std::vector<std::string> seen(4);
  Threads threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.Start([&, i] {
      for (std::size_t n = 0; n <= i; ++n) counter += 1;
      name += " t" + std::to_string(i);
      seen[i] = name + " " + std::to_string(counter);
    });
  }
  threads.JoinAll();
  EXPECT_EQ(seen, (std::vector<std::string>{"initial t0 8", "initial t1 9", "initial t2 10",
                                            "initial t3 11"}));
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(name, "initial main");
}

TEST(Runtime, ClocksAgreeWithTheSystem) {
  const std::time_t before = std::time(nullptr);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::time_t after = std::time(nullptr);
  // time() may lag the precise clock by a tick of the system.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
  auto last = Steady::now();
  for (int i = 0; i < 10000; ++i) {
    const auto t = Steady::now();
    ASSERT_GE(t, last);
    last = t;
  }
}

}  // namespace
}  // namespace velmora
