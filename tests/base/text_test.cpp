/*
 * Pins down the text helpers with tables of inputs and exact outputs, bytes written as hex escapes
 * where the encoding matters. The UTF-8 and UTF-16 cases fix what happens to malformed input,
 * which is replaced by U+FFFD and not refused. Quote, in contrast, writes such bytes out as
 * escapes, so they stay readable, and it also labels the failures of several other tests here.
 * ShortestG is checked twice, against a table and against LibraryG over the shared sample doubles.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "fakes/doubles.h"

namespace velmora::text {
namespace {

// What DecodeRune should return for the start of in. The valid flag is needed because U+FFFD
// stands both for a failed decode and for itself, where it has len 3.
struct RuneCase {
  std::string in;
  char32_t cp;
  std::size_t len;
  bool valid;
};

// A failed decode has len 1 whatever length the lead byte announces. A caller that steps by len
// thus passes over one byte at a time and still meets the x in E2 82 x.
TEST(DecodeRune, AcceptsOnlyShortestFormsOfScalarValues) {
  const RuneCase cases[] = {
      {"a", 'a', 1, true},
      {"\xC2\xA9", 0xA9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},       // a real U+FFFD is valid
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1, false},          // overlong
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // overlong four-byte
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xED\xBF\xBF", 0xFFFD, 1, false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // U+110000
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},       // lone continuation
      {"\xE2\x82", 0xFFFD, 1, false},   // truncated
      {"\xE2\x82x", 0xFFFD, 1, false},  // broken by ASCII
      {"\xF0\x9F\x98", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.len, c.len) << Quote(c.in);
    EXPECT_EQ(r.valid, c.valid) << Quote(c.in);
  }
  EXPECT_EQ(DecodeRune("ab", 2).len, 0u);  // past the end: nothing to decode
  // The second argument is a byte offset, here that of the two-byte é after the x.
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 1).cp, 0xE9u);
}

// The cases sit at the edges where the encoding grows: 0x7FF is the last code point of two bytes,
// 0xFFFF the last of three. A surrogate or a value past 0x10FFFF is written as U+FFFD.
TEST(AppendUtf8, EncodesAndReplacesWhatIsNotAScalarValue) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x24, "$"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, want] : cases) {
    // The leading "<" shows that the function appends and leaves what was there.
    std::string out = "<";
    AppendUtf8(out, cp);
    EXPECT_EQ(out, "<" + want) << static_cast<unsigned long>(cp);
  }
}

TEST(Utf16, ConvertsBothWays) {
  // U+1F600 becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
  // 0xD83D and whose lower ten 0x200 give 0xDE00.
  EXPECT_EQ(ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
            (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(FromUtf16(std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00}),
            "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // Each invalid byte is one U+FFFD.
  EXPECT_EQ(ToUtf16("x\xFF\xE2\x82y"), (std::u16string{u'x', 0xFFFD, 0xFFFD, 0xFFFD, u'y'}));
  // Unpaired surrogates, high at the end, low alone, two highs in a row.
  EXPECT_EQ(FromUtf16(std::u16string{u'a', 0xD800}), "a\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf16(std::u16string{0xDC00, u'b'}),
            "\xEF\xBF\xBD"
            "b");
  // The first high surrogate is replaced alone and must not swallow the second, which pairs with
  // the low one to make U+10000.
  EXPECT_EQ(FromUtf16(std::u16string{0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80");
  // A NUL in the middle is kept.
  EXPECT_EQ(ToUtf16(std::string("a\0b", 3)), (std::u16string{u'a', 0, u'b'}));
  EXPECT_EQ(FromUtf16(std::u16string{u'a', 0, u'b'}), std::string("a\0b", 3));
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xFF"
       "a\xC0\x80",
       R"("\xffa\xc0\x80")"},         // invalid bytes one by one
      {"\xE2\x82", R"("\xe2\x82")"},  // truncated sequence
      {"caf\xC3\xA9 \xE2\x80\xBA \xC2\xB0", "\"caf\xC3\xA9 \xE2\x80\xBA \xC2\xB0\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // printable emoji kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD is printable
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero-width space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

// The exponent form starts below 10^-4 and from 10^6 on: 123456 stays plain and 1e6 turns into
// 1e+06. Digits aren't cut to six as printf's %g does, so 1234567 keeps all seven.
TEST(ShortestG, FollowsPercentGWithShortestDigits) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {65, "65"},
      {71.5, "71.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-2.5e-5, "-2.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ShortestG(v), want);
}

// The form as the C++ library's charconv wrote it before the writer of our own.
std::string LibraryG(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  // A '+' is skipped because std::from_chars doesn't take one.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 0.00012 prints as 1.2e-04, and its exponent -4 sends it on to the fixed form; 0.00001 has -5
  // and returns here as 1e-05. The copy has to be made now, since s points into buf and the next
  // call overwrites it.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

TEST(ShortestG, WritesWhatTheLibraryWrote) {
  int wrong = 0;
  for (double v : fakes::SampleDoubles()) {
    if (ShortestG(v) != LibraryG(v)) {
      ADD_FAILURE() << ShortestG(v) << " want " << LibraryG(v);
      if (++wrong == 10) return;
    }
  }
}

// A tie goes to the even neighbour, so 1.5 and 2.5 both give 2%. A negative value that rounds to
// zero keeps its sign, as -0.4 does.
TEST(WholePercent, RoundsHalvesToEven) {
  const std::pair<double, std::string> cases[] = {
      {0, "0%"},
      {0.5, "0%"},
      {1.5, "2%"},
      {2.5, "2%"},
      {3.5, "4%"},
      {0.49, "0%"},
      {0.51, "1%"},
      {55.5, "56%"},
      {99.5, "100%"},
      {100, "100%"},
      {42.4, "42%"},
      {-0.4, "-0%"},
      {-1.5, "-2%"},
      // 0.5 + 1 ulp is above the half: it rounds up.
      {std::nextafter(0.5, 1.0), "1%"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(WholePercent(v), want) << v;
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The two bytes of É pass through unchanged while the Z after them is folded.
  EXPECT_EQ(AsciiLower("Token-ID \xC3\x89Z"), "token-id \xC3\x89z");
  EXPECT_TRUE(EqualFoldAscii("IntervalSeconds", "intervalseconds"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("token", "tokens"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));  // é and É differ: not ASCII
  EXPECT_FALSE(EqualFoldAscii("@", "`"));                // 0x40 and 0x60 are not letters
  // These two also differ only in bit 0x20, as 0x5B and 0x7B, so folding by that bit without a
  // check for letters would make them equal.
  EXPECT_FALSE(EqualFoldAscii("[", "{"));
}

// Trimming goes by whole characters from both ends: C2 85 at the end is U+0085 and goes, while a
// bare 85 isn't white space and also shields the space before it.
TEST(TrimSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},  // U+3000, U+202F
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},                          // U+1680, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
      {"\xA0x\xA0", "\xA0x\xA0"},                                  // a bare byte is not a space
      {"x \x85", "x \x85"},
      {"\xC2\xA0", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace velmora::text
