#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/thread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().Ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
}

TEST(Context, CancelReachesChildrenNotParent) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(Context::Canceled()));
  EXPECT_TRUE(grandchild.Err().Is(Context::Canceled()));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  // A child made from an ended context is ended from the start.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineIsTheNearestOfTheChain) {
  Context outer = Context().WithTimeout(50ms);
  Context inner = outer.WithTimeout(1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  SleepUntil(*outer.Deadline());  // returns only once the steady clock is there
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err().Is(Context::DeadlineExceeded()));
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
}

TEST(Context, WithoutCancelIgnoresTheParentsEnd) {
  Context parent = Context().WithCancel();
  parent.Cancel();
  Context last = parent.WithoutCancel().WithTimeout(1h);
  EXPECT_FALSE(last.Done());
  EXPECT_TRUE(last.Deadline().has_value());
}

TEST(Context, OnCancelWakesAtOnceAndUnsubscribes) {
  Context ctx = Context().WithCancel();
  std::atomic<int> calls = 0;
  {
    auto sub = ctx.OnCancel([&] { ++calls; });
    auto gone = ctx.OnCancel([&] { calls += 100; });
    gone = Context::Subscription();  // unsubscribed before the cancel
    std::thread t([&] { ctx.Cancel(); });
    t.join();
  }
  EXPECT_EQ(calls, 1);
  auto late = ctx.OnCancel([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
}

// Cancel runs the callbacks one after the other outside its lock. A subscription
// that goes away while an earlier callback runs must not be called afterwards: its
// owner may be gone by then.
TEST(Context, ASubscriptionDroppedDuringAnEarlierCallbackIsNotCalled) {
  Context ctx = Context().WithCancel();
  // Futures, since std::latch hung here under mingw's GCC 12.
  std::promise<void> first_running;
  std::promise<void> second_dropped;
  std::atomic<bool> second_called = false;
  auto first = ctx.OnCancel([&] {
    first_running.set_value();
    second_dropped.get_future().wait();
  });
  std::optional<Context::Subscription> second = ctx.OnCancel([&] { second_called = true; });

  std::thread canceller([&] { ctx.Cancel(); });
  first_running.get_future().wait();
  second.reset();
  second_dropped.set_value();
  canceller.join();
  EXPECT_FALSE(second_called);
}

// A callback may drop another subscription, or its own, without waiting on itself.
TEST(Context, ACallbackMayDropSubscriptions) {
  Context ctx = Context().WithCancel();
  std::atomic<int> calls = 0;
  std::optional<Context::Subscription> own, other;
  own = ctx.OnCancel([&] {
    ++calls;
    other.reset();
    own.reset();
  });
  other = ctx.OnCancel([&] { calls += 100; });
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora
