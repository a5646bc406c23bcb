/*
 * Runs UniqueHandle over plain ints, with traits that log a close instead of freeing something.
 * The log is shared by the tests and emptied before each one, and owners live in inner blocks so
 * that it can be checked after their destructors have run.
 */
#include "base/unique_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

// Records every close, so a test sees each handle closed exactly once.
std::vector<int> g_closed;

struct CountingTraits {
  using Type = int;
  // Makes 0 the value that stands for owning nothing.
  static int Invalid() { return 0; }
  static void Close(int h) { g_closed.push_back(h); }
};
using Owner = UniqueHandle<CountingTraits>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesOnceAndNeverTheInvalidValue) {
  {
    Owner empty;
    Owner invalid(0);
    Owner held(7);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), 7);
  }
  // Three owners ended, but only the one with a real handle closed something.
  EXPECT_EQ(g_closed, std::vector<int>{7});
}

TEST_F(UniqueHandleTest, ReleaseGivesUpWithoutClosing) {
  {
    Owner held(7);
    EXPECT_EQ(held.release(), 7);
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), 0);
  }
  EXPECT_TRUE(g_closed.empty());
}

TEST_F(UniqueHandleTest, ResetClosesTheOldHandleFirst) {
  {
    Owner held(7);
    held.reset(8);
    EXPECT_EQ(g_closed, std::vector<int>{7});
    EXPECT_EQ(held.get(), 8);
    held.reset();
    EXPECT_EQ(g_closed, (std::vector<int>{7, 8}));
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(g_closed, (std::vector<int>{7, 8}));
}

TEST_F(UniqueHandleTest, PutClosesTheOldHandleAndTakesTheNewOne) {
  {
    Owner held(7);
    // Returns the address of the owner's own handle, so what is written through it is owned at
    // once.
    int* out = held.put();
    EXPECT_EQ(g_closed, std::vector<int>{7});
    EXPECT_FALSE(held);
    *out = 8;  // as a system call fills its out-parameter
    EXPECT_EQ(held.get(), 8);
  }
  EXPECT_EQ(g_closed, (std::vector<int>{7, 8}));
}

TEST_F(UniqueHandleTest, MovesTransferOwnership) {
  {
    Owner a(7);
    Owner b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(b.get(), 7);

    Owner c(9);
    c = std::move(b);  // c's own handle goes at once
    EXPECT_EQ(g_closed, std::vector<int>{9});
    EXPECT_EQ(c.get(), 7);
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)

    Owner& self = c;
    // Moving onto itself must not close 7 or lose it.
    c = std::move(self);
    EXPECT_EQ(c.get(), 7);
    EXPECT_EQ(g_closed, std::vector<int>{9});
  }
  // The 7 is closed once, by c, although three owners held it in turn.
  EXPECT_EQ(g_closed, (std::vector<int>{9, 7}));
}

}  // namespace
}  // namespace velmora
