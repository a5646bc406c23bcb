#include "net/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/socket_network.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Texts(const Result<std::vector<Endpoint>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const Endpoint& e : *r) out.push_back(e.Text());
  }
  return out;
}

Endpoint V6Loopback() {
  Endpoint e;
  e.v6 = true;
  e.bytes[15] = 1;
  return e;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() { net_->AddHost("ollama.test", {V6Loopback(), fakes::Loopback4()}); }

  static Deadline Soon() { return std::chrono::steady_clock::now() + 50ms; }
  static Deadline Far() { return std::chrono::steady_clock::now() + 60s; }

  std::shared_ptr<fakes::FakeNetwork> net_ = std::make_shared<fakes::FakeNetwork>();
  Resolver resolver_{net_};
};

TEST_F(ResolverTest, AnswersIpLiteralsItselfAndAsksForNames) {
  EXPECT_EQ(Texts(resolver_.Resolve("127.0.0.1", 11434, Far(), Context())),
            std::vector<std::string>{"127.0.0.1:11434"});
  EXPECT_EQ(Texts(resolver_.Resolve("::1", 8188, Far(), Context())),
            std::vector<std::string>{"[::1]:8188"});
  EXPECT_EQ(net_->Lookups(), 0);

  // Each call for a name asks again: nothing is kept.
  for (std::uint16_t port : {std::uint16_t{11434}, std::uint16_t{8188}}) {
    auto r = resolver_.Resolve("ollama.test", port, Far(), Context());
    const std::string p = std::to_string(port);
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"[::1]:" + p, "127.0.0.1:" + p}));
  }
  EXPECT_EQ(net_->Lookups(), 2);

  auto none = resolver_.Resolve("nowhere.test", 80, Far(), Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "lookup nowhere.test: no such host");
}

TEST_F(ResolverTest, OneLookupPerNameWhileItHangs) {
  net_->HoldLookups();
  // The first caller starts the lookup and waits for it.
  auto first = std::async(std::launch::async,
                          [&] { return resolver_.Resolve("ollama.test", 80, Far(), Context()); });
  ASSERT_TRUE(net_->AwaitLookups(1, 10s));
  // Those that come meanwhile wait for the same lookup, each until its own deadline.
  for (int i = 0; i < 3; ++i) {
    auto r = resolver_.Resolve("ollama.test", 11434, Soon(), Context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(TimedOut()));
  }
  EXPECT_EQ(net_->Lookups(), 1);
  // Another name has a lookup of its own.
  EXPECT_FALSE(resolver_.Resolve("comfy.test", 8188, Soon(), Context()));
  EXPECT_EQ(net_->Lookups(), 2);
  EXPECT_EQ(net_->MostLookupsAtOnce(), 2);
  // A deadline that has passed starts nothing.
  EXPECT_TRUE(resolver_.Resolve("late.test", 80, std::chrono::steady_clock::now(), Context())
                  .error()
                  .Is(TimedOut()));
  EXPECT_EQ(net_->Lookups(), 2);

  net_->ReleaseLookups();
  EXPECT_EQ(Texts(first.get()), (std::vector<std::string>{"[::1]:80", "127.0.0.1:80"}));
  EXPECT_EQ(net_->Lookups(), 2);
}

TEST_F(ResolverTest, CancellationEndsTheWaitAtOnce) {
  net_->HoldLookups();
  Context ctx = Context().WithCancel();
  auto call = std::async(std::launch::async,
                         [&] { return resolver_.Resolve("ollama.test", 80, Far(), ctx); });
  ASSERT_TRUE(net_->AwaitLookups(1, 10s));
  ctx.Cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Woken()));
  // A context that has ended already fails the call before it waits.
  auto again = resolver_.Resolve("ollama.test", 80, Far(), ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Woken()));
}

// The resolver goes away at once while its lookup hangs; the lookup finishes on
// its own later and its answer is dropped.
TEST(Resolver, GoesAwayWithoutWaitingForAHungLookup) {
  auto net = std::make_shared<fakes::FakeNetwork>();
  net->HoldLookups();
  {
    Resolver resolver(net);
    EXPECT_FALSE(
        resolver.Resolve("hung.test", 80, std::chrono::steady_clock::now() + 10ms, Context()));
  }
  EXPECT_TRUE(net->AwaitLookups(1, 10s));
  net->ReleaseLookups();
  EXPECT_TRUE(net->AwaitNoLookupRunning(10s));
}

}  // namespace
}  // namespace velmora::net
