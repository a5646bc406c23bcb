/*
 * Exercises the locks, condition variable, one-time initialization, threads and sleeps with real
 * threads. Gates fix the order where a test depends on it: a thread opens one to say how far it
 * has come and waits on another until the test lets it go on. Results that a thread leaves in
 * plain variables are read only after a join or under the mutex. A fault in waiting or joining can
 * therefore show as a hang as well as a failed expectation.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/threads.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using fakes::Gate;
using fakes::Threads;

// Whether mu was free: try_lock, and unlock what it took.
bool TakeAndLetGo(Mutex& mu) {
  // The unlock must follow only a successful try_lock, since otherwise it would let go of a lock
  // held by someone else.
  if (!mu.try_lock()) return false;
  mu.unlock();
  return true;
}

TEST(Mutex, KeepsThreadsOutOfEachOthersWay) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Mutex mu;
  Gate start;
  long long sum = 0;  // guarded by mu; a lost update shows in the total
  Threads threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.Start([&] {
      // The threads start their loops together, which makes them contend for mu.
      start.Wait();
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard lock(mu);
        // Reading and writing are separate steps, so two threads inside at once could both see 5
        // and both write 6. With the lock the total is 8 * 20000 = 160000.
        const long long seen = sum;
        sum = seen + 1;
      }
    });
  }
  start.Open();
  threads.JoinAll();
  EXPECT_EQ(sum, kThreads * kRounds);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  Gate held;
  Gate release;
  Threads threads;
  threads.Start([&] {
    std::lock_guard lock(mu);
    held.Open();
    release.Wait();
  });
  // Without this wait, try_lock could run before the other thread has the mutex and succeed.
  held.Wait();
  EXPECT_FALSE(mu.try_lock());
  release.Open();
  threads.JoinAll();
  ASSERT_TRUE(TakeAndLetGo(mu));
  // std::scoped_lock takes two at once without a deadlock.
  Mutex other;
  { std::scoped_lock both(mu, other); }
  // Shows that scoped_lock let go of the second mutex as well.
  EXPECT_TRUE(TakeAndLetGo(other));
}

// Whether another thread could take mu just now.
bool FreeForOthers(Mutex& mu) {
  // The caller may hold mu itself, so the attempt is made on a thread of its own. The join before
  // the return makes its write to free visible here.
  bool free = false;
  Threads threads;
  threads.Start([&] { free = TakeAndLetGo(mu); });
  threads.JoinAll();
  return free;
}

TEST(MutexLock, HoldsTheLockUntilItsEndOrUnlock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    // A MutexLock can be taken again after Unlock, and its destructor then unlocks once more.
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();  // its end lets go of nothing more
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(CondVar, HandsTurnsBackAndForth) {
  constexpr int kTurns = 2000;
  Mutex mu;
  CondVar cv;
  int turn = 0;  // even: the test's thread, odd: the other; guarded by mu
  Threads threads;
  threads.Start([&] {
    MutexLock lock(mu);
    for (int i = 0; i < kTurns; ++i) {
      // The wait lets go of mu while it sleeps, which is how the other side gets to change turn.
      // The condition is tested under the lock, so a wakeup without a change does no harm.
      cv.wait(lock, [&] { return turn % 2 == 1; });
      ++turn;
      cv.notify_one();
    }
  });
  {
    MutexLock lock(mu);
    for (int i = 0; i < kTurns; ++i) {
      cv.wait(lock, [&] { return turn % 2 == 0; });
      ++turn;
      cv.notify_all();
    }
    // The test's last step takes turn from 3998 to 3999, and the other thread's last one makes it
    // 4000. Waiting for that here needs mu free, hence the end of the block before the join.
    cv.wait(lock, [&] { return turn == 2 * kTurns; });
  }
  threads.JoinAll();
  EXPECT_EQ(turn, 2 * kTurns);
}

TEST(CondVar, DeadlinesThatHavePassedTimeOutAtOnce) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_EQ(cv.wait_until(lock, Steady::now() - 1s), std::cv_status::timeout);
  // Subtracting a positive now from the smallest time point would overflow, so the deadline has to
  // be compared, not turned into a span first.
  EXPECT_EQ(cv.wait_until(lock, Steady::time_point::min()), std::cv_status::timeout);
  // With a condition the result is the condition's last value, so false means that the time ran
  // out.
  EXPECT_FALSE(cv.wait_until(lock, Steady::now(), [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, 1ns, [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, -5s, [] { return false; }));
  EXPECT_EQ(cv.wait_for(lock, 0ms), std::cv_status::timeout);
  // A condition that holds needs no wait, whatever the deadline.
  EXPECT_TRUE(cv.wait_for(lock, -1s, [] { return true; }));
  EXPECT_FALSE(FreeForOthers(mu));  // never let go
}

// Far deadlines, the ones that overflow a naive now + d, wait for the
// notification.
TEST(CondVar, FarDeadlinesWaitForTheNotification) {
  using Wait = bool (*)(CondVar&, MutexLock&, const bool&);
  const struct {
    const char* name;
    // Takes the flag by reference: with a copy the condition would stay false after the test sets
    // it.
    Wait wait;
  } cases[] = {
      {"an hour from now",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         return cv.wait_until(l, Steady::now() + 1h, [&] { return s; });
       }},
      {"the clock's last time point",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         return cv.wait_until(l, Steady::time_point::max(), [&] { return s; });
       }},
      {"nanoseconds::max()",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         // A 64-bit count of nanoseconds reaches about 292 years, so adding this to now overflows
         // into the past and a naive wait would end at once.
         return cv.wait_for(l, std::chrono::nanoseconds::max(), [&] { return s; });
       }},
      {"milliseconds::max()",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         return cv.wait_for(l, std::chrono::milliseconds::max(), [&] { return s; });
       }},
      {"hours::max()",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         // Here even the conversion to the clock's finer unit overflows, before now is added.
         return cv.wait_for(l, std::chrono::hours::max(), [&] { return s; });
       }},
      {"1e300 seconds",
       [](CondVar& cv, MutexLock& l, const bool& s) {
         return cv.wait_for(l, std::chrono::duration<double>(1e300), [&] { return s; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    CondVar cv;
    bool set = false;      // guarded by mu
    bool waiting = false;  // guarded by mu
    // Stays false if the wait takes its far deadline for one that has passed.
    bool woke = false;
    Threads threads;
    threads.Start([&] {
      MutexLock lock(mu);
      waiting = true;
      cv.notify_all();
      woke = c.wait(cv, lock, set);
    });
    {
      MutexLock lock(mu);
      // The other thread sets waiting under mu and lets go of mu only inside its wait. Once the
      // test sees the flag, that thread is already waiting, so the notification below can't come
      // too early.
      cv.wait(lock, [&] { return waiting; });
      set = true;
    }
    cv.notify_all();
    threads.JoinAll();
    EXPECT_TRUE(woke);
  }
}

TEST(CondVar, DeadlineAfterSaturates) {
  // A sum past the clock's range becomes its last time point instead of wrapping round.
  EXPECT_EQ(CondVar::DeadlineAfter(std::chrono::hours::max()), Steady::time_point::max());
  EXPECT_EQ(CondVar::DeadlineAfter(Steady::duration::max()), Steady::time_point::max());
  const auto before = Steady::now();
  const auto soon = CondVar::DeadlineAfter(-1h);
  // A negative span counts as none: the deadline is the current time, not an hour ago.
  EXPECT_GE(soon, before);
  EXPECT_LE(soon, Steady::now());
}

TEST(OnceFlag, RunsOnceForAllThreadsAndEachSeesItDone) {
  constexpr int kThreads = 8;
  OnceFlag once;
  std::atomic<int> runs = 0;
  int value = 0;  // written by the one run, read by all after CallOnce
  std::vector<int> seen(kThreads, -1);
  Gate start;
  Threads threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.Start([&, i] {
      start.Wait();
      // The threads that lose the race must wait here until the winner's function has finished, or
      // they would read value before it is 42.
      CallOnce(once, [&] {
        ++runs;
        value = 42;
      });
      // The vector has its full size from the start and each thread writes only its own element,
      // so no lock is needed.
      seen[static_cast<std::size_t>(i)] = value;
    });
  }
  start.Open();
  threads.JoinAll();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen, std::vector<int>(kThreads, 42));
  // A later call on a used flag skips its function.
  CallOnce(once, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(Lazy, MakesOneValueForAllThreads) {
  constexpr int kThreads = 8;
  // constinit demands that the Lazy be initialized at compile time, so no constructor has to run
  // before its first use.
  static constinit Lazy<std::string> text;
  std::atomic<int> made = 0;
  std::vector<const std::string*> got(kThreads, nullptr);
  Gate start;
  Threads threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.Start([&, i] {
      start.Wait();
      // Keeps the address, not the text, because equal text could also come from separate copies.
      got[static_cast<std::size_t>(i)] = &text.Get([&] {
        ++made;
        return std::string("made once");
      });
    });
  }
  start.Open();
  threads.JoinAll();
  EXPECT_EQ(made.load(), 1);
  for (const std::string* p : got) {
    ASSERT_EQ(p, got[0]);
    EXPECT_EQ(*p, "made once");
  }
}

TEST(Thread, JoinWaitsForTheFunctionAndDestructionJoins) {
  Gate go;
  std::atomic<bool> ran = false;
  {
    Thread t;
    EXPECT_FALSE(t.joinable());
    ASSERT_TRUE(t.Start([&] {
                   go.Wait();
                   ran = true;
                 }).Ok());
    EXPECT_TRUE(t.joinable());
    // The running thread changes owner while it is still held at the gate.
    Thread moved(std::move(t));
    EXPECT_TRUE(moved.joinable());
    // Has to come before the end of the block: the destructor of moved joins, and would wait
    // forever for a thread stuck at go.
    go.Open();
  }  // moved joins here
  EXPECT_TRUE(ran.load());

  Thread t;
  ASSERT_TRUE(t.Start([&] { ran = false; }).Ok());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(ran.load());
  t.join();  // nothing left to join
}

// The function's own captures go with it once it has run, in the detached thread.
TEST(Thread, DetachedThreadRunsOnAndDropsItsFunction) {
  // Owned jointly by the test and the thread's function, so the gates live as long as either needs
  // them.
  struct Shared {
    Gate ran;
    Gate dropped;
  };
  struct NoteDrop {
    std::shared_ptr<Shared> s;
    explicit NoteDrop(std::shared_ptr<Shared> p) : s(std::move(p)) {}
    // Declaring the move leaves the type without a copy, so Start has to take a function that can
    // only be moved.
    NoteDrop(NoteDrop&& o) noexcept = default;
    ~NoteDrop() {
      // A moved-from NoteDrop has a null pointer and stays silent. Only the last holder opens the
      // gate, when the function itself is destroyed.
      if (s) s->dropped.Open();
    }
  };
  auto shared = std::make_shared<Shared>();
  Gate go;
  {
    Thread t;
    ASSERT_TRUE(t.Start([&go, note = NoteDrop(shared)] {
                   go.Wait();
                   note.s->ran.Open();
                 }).Ok());
    t.detach();
    EXPECT_FALSE(t.joinable());
  }  // a detached thread is not joined: it still waits for go
  go.Open();
  shared->ran.Wait();
  // Also keeps go alive until the thread, which uses it by reference, has finished with it.
  shared->dropped.Wait();
}

TEST(Thread, MoveAssignmentJoinsTheThreadItHeld) {
  Gate go;
  std::atomic<int> ended = 0;
  Thread a;
  ASSERT_TRUE(a.Start([&] {
                 go.Wait();
                 ++ended;
               }).Ok());
  Thread b;
  ASSERT_TRUE(b.Start([&] { ++ended; }).Ok());
  // The assignment below waits for a's first thread, so the gate must be open by then.
  go.Open();
  a = std::move(b);  // joins a's first thread
  // The first thread has surely ended, but the one moved from b may still be running, so the count
  // is 1 or 2.
  EXPECT_GE(ended.load(), 1);
  a.join();
  EXPECT_EQ(ended.load(), 2);
}

TEST(CurrentThreadId, IsOneThreadsOwn) {
  const ThreadId here = CurrentThreadId();
  EXPECT_NE(here, 0u);
  EXPECT_EQ(CurrentThreadId(), here);
  ThreadId there = 0;
  Threads threads;
  threads.Start([&] { there = CurrentThreadId(); });
  threads.JoinAll();
  // Zero is no thread's id, so this also shows that the thread wrote its own.
  EXPECT_NE(there, 0u);
  EXPECT_NE(there, here);
}

TEST(Sleep, PastAndEmptyTimesReturn) {
  SleepUntil(Steady::now() - 1h);
  SleepUntil(Steady::time_point::min());
  SleepFor(0ms);
  SleepFor(-1s);
  const auto until = Steady::now() + 2ms;
  SleepUntil(until);
  // A sleep may last longer than asked but must not end early.
  EXPECT_GE(Steady::now(), until);
}

}  // namespace
}  // namespace velmora
