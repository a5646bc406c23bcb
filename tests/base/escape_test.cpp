#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace velmora::text {
namespace {

TEST(EscapeControls, WritesOutEveryControlAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain · 20 °C — › \\ \"q\"", "plain · 20 °C — › \\ \"q\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      {"\u0085\u009b1m\u00a0", "\\u0085\\u009b1m\u00a0"},  // C1 controls; NBSP stays
      {"\xff\xc3(\x9b", "\\xff\\xc3(\\x9b"},               // bytes that aren't UTF-8
      {"\u2028\U0001F600", "\u2028\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
    // What comes out has nothing left to escape.
    EXPECT_EQ(EscapeControls(c.want), c.want) << Quote(c.in);
  }
}

TEST(HasSpace, FindsAsciiAndUnicodeWhiteSpace) {
  EXPECT_FALSE(HasSpace(""));
  EXPECT_FALSE(HasSpace("box.lan\xc2"));
  for (const char* s : {"a b", "a\tb", "box\u00a0", "box\u0085", "\u3000x", "a\u2009b"}) {
    EXPECT_TRUE(HasSpace(s)) << Quote(s);
  }
}

}  // namespace
}  // namespace velmora::text
