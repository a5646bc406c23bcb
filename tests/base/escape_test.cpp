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

// Beyond the controls, what Quote writes out: the bidi controls that reorder a line
// (U+202E made "evil\u202egpj.exe" read as "evilexe.jpg"), other format characters,
// separators but the ASCII space, private use, noncharacters.
TEST(EscapeUnprintable, WritesOutWhatQuoteWritesOutButTheQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain · 20 °C — › \\ \"q\" caf\u00e9 \U0001F600",
       "plain · 20 °C — › \\ \"q\" caf\u00e9 \U0001F600"},
      {"a\nb\tc\x1b\x7f\u0085", "a\\nb\\tc\\x1b\\x7f\\u0085"},
      {"evil\u202egpj.exe", "evil\\u202egpj.exe"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
       "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
      {"zero\u200bwidth\ufeff\u00ad", "zero\\u200bwidth\\ufeff\\u00ad"},
      {"nb\u00a0sp\u2028\u3000", "nb\\u00a0sp\\u2028\\u3000"},
      {"\ue000\U000E0041\U0010FFFF", "\\ue000\\U000e0041\\U0010ffff"},
      {"\xff\xc3(", "\\xff\\xc3("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeUnprintable(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(EscapeUnprintable(c.want), c.want) << Quote(c.in);
    // The same characters as in Quote's form, without its quotes and their escapes.
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"") << Quote(c.in);
    }
  }
}

TEST(Cut, KeepsTheFirstCharactersAndMarksTheCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
      {"a\xff\xfe\xfd", 2, "a\xff\u2026"},  // a byte that isn't UTF-8 is one character
      {"\xe2\x80", 1, "\xe2\u2026"},
      {"abc", 0, "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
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
