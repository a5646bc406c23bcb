#pragma once

// Doubles to decimal text and back, exactly, without the C++ library's
// floating-point charconv (its tables and run-time format switch were a fifth of
// the exe). The writers are exact big-integer arithmetic; the reader takes
// strtod's answer and checks it the same way.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::number {

// The shortest decimal digits that read back as a double, and where the point
// goes: the value is 0.d1d2…dn × 10^(exponent + 1), that is d1.d2…dn × 10^exponent.
// Among several shortest forms the one nearest the double wins, a tie the even
// last digit. Zero is the one digit "0" with exponent 0.
struct Decimal {
  bool negative = false;  // the sign bit, so -0 keeps it
  char digits[17] = {};   // '0'…'9', no leading or trailing zeros but for zero itself
  int count = 0;
  int exponent = 0;  // the power of ten of the first digit

  std::string_view Digits() const { return {digits, static_cast<std::size_t>(count)}; }
};

// The shortest form of v, which must be finite.
Decimal Shortest(double v);

// d written out in plain notation ("-0.00012", "1250", "3.5") or in exponent
// notation with an explicit exponent sign and at least exponent_digits digits
// ("1.5e-7" with 1, "1e+06" with 2).
void AppendPlain(std::string& out, const Decimal& d);
void AppendExponent(std::string& out, const Decimal& d, int exponent_digits);

// v rounded to a whole number, halves to the even neighbour, in decimal with every
// digit of the exact binary value ("%.0f"): "-0" for -0.4, "2" for 2.5. v finite.
std::string Whole(double v);

// Reads a JSON number literal (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?) as the
// nearest double. A literal too small for a double reads as zero of its sign (or
// the nearest subnormal); nullopt for anything else than such a literal and for a
// magnitude too large for a double.
std::optional<double> Read(std::string_view literal);

}  // namespace velmora::number
