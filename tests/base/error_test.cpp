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
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.as<Payload>(), nullptr);
}

TEST(Error, WrapKeepsTheChainForIdentityAndType) {
  static const Error sentinel("unexpected answer");
  Error inner = Error::WithDetail("HTTP 404", Payload(404), sentinel);
  Error outer = Error::Wrap("api/ps", inner);
  EXPECT_EQ(outer.text(), "api/ps: HTTP 404");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_FALSE(outer.is(Error("unexpected answer")));  // same text, other error
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->code, 404);
  EXPECT_EQ(outer.cause().text(), "HTTP 404");
}

}  // namespace
}  // namespace velmora
