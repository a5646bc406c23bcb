/*
 * Holds the number code against the C++ library: Shortest, Whole and Read must agree with
 * std::to_chars and std::from_chars over the shared sample doubles and over values picked for
 * their rounding. Reference and ReferenceWhole turn the library's output into a form that can be
 * compared. Fixed tables cover the layouts of AppendPlain and AppendExponent and the literals that
 * Read refuses. The comparison loops stop at the tenth mismatch, so a broken routine doesn't flood
 * the log.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fakes/doubles.h"

namespace velmora::number {
namespace {

// The C++ library's shortest scientific form ("-1.25e+02") split the same way.
struct Ref {
  bool negative;
  // The significant digits without the point, "125" for 1.25e+02.
  std::string digits;
  // The power of ten of the first digit, 2 for 1.25e+02.
  int exponent;
};

// Splits the text at its 'e': -125 prints as "-1.25e+02" and becomes negative, "125" and 2.
Ref Reference(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Ref out{s[0] == '-', "", 0};
  if (out.negative) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // std::from_chars takes a minus sign but not a plus, so a '+' is skipped and a '-' stays.
  const std::string_view exp = s.substr(e + (s[e + 1] == '+' ? 2 : 1));
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

// Precision 0 makes the library round to a whole number. The largest double has 309 digits before
// the point, so 400 chars hold it with its sign.
std::string ReferenceWhole(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

TEST(Shortest, MatchesTheLibrarysShortestDigits) {
  int wrong = 0;
  for (double v : fakes::SampleDoubles()) {
    const Decimal d = Shortest(v);
    const Ref want = Reference(v);
    if (d.negative != want.negative || d.Digits() != want.digits || d.exponent != want.exponent) {
      ADD_FAILURE() << std::hexfloat << v << ": " << d.Digits() << "e" << d.exponent << " want "
                    << want.digits << "e" << want.exponent;
      if (++wrong == 10) return;
    }
  }
}

TEST(Shortest, ZeroKeepsItsSign) {
  EXPECT_EQ(Shortest(0.0).Digits(), "0");
  EXPECT_EQ(Shortest(0.0).exponent, 0);
  EXPECT_FALSE(Shortest(0.0).negative);
  // 0.0 and -0.0 compare equal and have the same digits, so the sign shows only in this flag.
  EXPECT_TRUE(Shortest(-0.0).negative);
}

TEST(Append, LaysOutPlainAndExponentForms) {
  struct Case {
    double v;
    const char* plain;
    const char* exp1;
    const char* exp2;
  } cases[] = {
      {0, "0", "0e+0", "0e+00"},
      {-0.0, "-0", "-0e+0", "-0e+00"},
      {1250, "1250", "1.25e+3", "1.25e+03"},
      {-3.5, "-3.5", "-3.5e+0", "-3.5e+00"},
      {0.00012, "0.00012", "1.2e-4", "1.2e-04"},
      {1e100, nullptr, "1e+100", "1e+100"},
      {5e-324, nullptr, "5e-324", "5e-324"},
  };
  // The last argument of AppendExponent is the least number of exponent digits: 1250 ends in e+3
  // with 1 and in e+03 with 2, while 1e100 keeps its three digits under both.
  for (const Case& c : cases) {
    const Decimal d = Shortest(c.v);
    std::string plain, exp1, exp2;
    AppendPlain(plain, d);
    AppendExponent(exp1, d, 1);
    AppendExponent(exp2, d, 2);
    // A null plain skips the check where that form is very long. The one for 1e100 is built after
    // the loop.
    if (c.plain != nullptr) {
      EXPECT_EQ(plain, c.plain) << c.v;
    }
    EXPECT_EQ(exp1, c.exp1) << c.v;
    EXPECT_EQ(exp2, c.exp2) << c.v;
  }
  std::string big;
  AppendPlain(big, Shortest(1e100));
  EXPECT_EQ(big, "1" + std::string(100, '0'));
}

TEST(Whole, RoundsHalvesToEvenLikeTheLibrary) {
  std::vector<double> values = fakes::SampleDoubles();
  // Adds the ties from -9.5 to 10.5, with even and odd neighbours: 0.5 goes to 0, 1.5 and 2.5 both
  // go to 2.
  for (int i = -10; i <= 10; ++i) values.push_back(i + 0.5);
  // 4503599627370495.5 is the largest double with a half, 18446744073709551616 is one more than 64
  // unsigned bits hold, and 0.49999999999999994 lies just below the half: adding 0.5 to it and
  // cutting would give 1 instead of 0.
  for (double v : {4503599627370495.5, 4503599627370496.0, 9007199254740992.0,
                   18446744073709551616.0, 0.49999999999999994}) {
    values.push_back(v);
    values.push_back(-v);
  }
  int wrong = 0;
  for (double v : values) {
    if (Whole(v) != ReferenceWhole(v)) {
      ADD_FAILURE() << std::hexfloat << v << ": " << Whole(v) << " want " << ReferenceWhole(v);
      if (++wrong == 10) return;
    }
  }
}

TEST(Read, MatchesTheLibrarysReader) {
  std::vector<std::string> literals = {
      "0",
      "-0",
      "1",
      "12.5",
      "0.1",
      "1e3",
      "1E+3",
      "2.5e-3",
      "1e-310",
      "-1e-400",
      "2e-324",
      "3e-324",
      "1e400",
      "-1e400",
      "0e99999",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "123456789012345678901234567890",
      "0.000000000000000000000000000001",
      "9007199254740993",
      "9007199254740993.0000000000000000001",
      // Halfway between 1 and the next double: the tie goes to the even 1, and
      // anything beyond it, however far down the digits, goes up.
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203125" + std::string(900, '0') + "1",
      "1." + std::string(900, '0') + "1",
  };
  // The fixed seed makes the same literals on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (double v : fakes::SampleDoubles()) {
    char buf[64];
    literals.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    // Seventeen or more digits, so the reader has to round.
    literals.emplace_back(buf,
                          std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                        static_cast<int>(16 + rng() % 8))
                              .ptr);
  }
  // Up to fifteen digits with a small exponent, either side of where a single
  // multiplication or division is exact enough.
  for (int k = 0; k < 4000; ++k) {
    // The remainder is below 10^15, so there are at most fifteen digits.
    const std::string digits = std::to_string(rng() % 1'000'000'000'000'000u);
    const std::size_t n = 1 + rng() % std::min<std::size_t>(digits.size(), 16);
    // The point falls after at least one digit and before at least one, as JSON needs: "12345"
    // with n = 4 and dot = 1 gives "1.234". When dot equals n, no point is written.
    const std::size_t dot = k % 3 == 0 && n > 1 ? 1 + rng() % (n - 1) : n;
    std::string s = k % 2 == 0 ? "" : "-";
    s.append(digits, 0, dot);
    if (dot < n) {
      s += '.';
      s.append(digits, dot, n - dot);
    }
    s += 'e';
    // Exponents run from -30 to 30.
    s += std::to_string(static_cast<int>(rng() % 61) - 30);
    literals.push_back(std::move(s));
  }
  int wrong = 0;
  for (const std::string& s : literals) {
    double want = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), want);
    std::optional<double> expect = want;
    // Too large fails; too small is zero of its sign.
    if (r.ec == std::errc::result_out_of_range) {
      expect = std::nullopt;
      // The library reports overflow and underflow with the same error, so the literal's exponent
      // sign tells them apart: 1e400 expects no value, -1e-400 expects -0.0.
      if (s.find("e-") != std::string::npos) expect = s[0] == '-' ? -0.0 : 0.0;
    }
    const std::optional<double> got = Read(s);
    // Compares bit patterns, because == would let 0.0 pass for -0.0.
    const auto bits = [](std::optional<double> d) {
      return d ? std::optional(std::bit_cast<std::uint64_t>(*d)) : std::nullopt;
    };
    if (bits(got) != bits(expect)) {
      ADD_FAILURE() << s;
      if (++wrong == 10) return;
    }
  }
}

// The whole text has to be one literal, so a space before or after it fails too.
TEST(Read, TakesOnlyJsonNumberLiterals) {
  for (const char* s : {"", "-", "+1", "01", "1.", ".5", "1e", "1e+", "0x10", "inf", "nan", " 1",
                        "1 ", "1,5", "--1", "1e1.5", "Infinity"}) {
    EXPECT_EQ(Read(s), std::nullopt) << s;
  }
  EXPECT_EQ(Read("-0.0e0"), -0.0);
  // The comparison above holds for a zero of either sign; only signbit sees the minus.
  EXPECT_TRUE(std::signbit(*Read("-0.0e0")));
}

}  // namespace
}  // namespace velmora::number
