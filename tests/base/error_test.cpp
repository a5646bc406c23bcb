/*
 * Checks that a default Error means success, and that wrapping puts a prefix before the text while
 * the wrapped error stays reachable.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Payload : ErrorDetail {
  int code;
  explicit Payload(int c) : code(c) {}
};

TEST(Error, EmptyMeansNoFailure) {
  Error none;
  EXPECT_TRUE(none.Ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.As<Payload>(), nullptr);
}

TEST(Error, WrapKeepsTheChainForIdentityAndType) {
  static const Error sentinel("unexpected answer");
  // The detail and the sentinel sit below outer's own level, so Is and As have to walk the chain
  // to find them.
  Error inner = Error::WithDetail("HTTP 404", Payload(404), sentinel);
  Error outer = Error::Wrap("api/ps", inner);
  EXPECT_EQ(outer.Text(), "api/ps: HTTP 404");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_FALSE(outer.Is(Error("unexpected answer")));  // same text, other error
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 404);
  EXPECT_EQ(outer.Cause().Text(), "HTTP 404");
}

}  // namespace
}  // namespace velmora
