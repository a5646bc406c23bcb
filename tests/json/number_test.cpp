/*
 * Compares AppendNumber with a reference built on std::to_chars over a set of sample doubles. The
 * reference takes the shortest scientific form apart into digits and exponent, then lays them out
 * again in plain or exponent notation.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "fakes/doubles.h"
#include "json/json.h"

namespace velmora::json {
namespace {

// The number as the writer wrote it with the C++ library's charconv, before the
// digits of our own: the wire form must not move by a byte.
std::string LibraryNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is kept.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::string out;
  const double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must be written plainly.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(s.substr(0, e + 2));
    const std::string_view digits = s.substr(e + 2);
    // to_chars pads exponents to two digits: 1e-07 becomes 1e-7.
    out.append(digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits);
    return out;
  }
  std::string_view mant = s.substr(0, e);
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  digits += mant[0];
  if (mant.size() > 2) digits.append(mant.substr(2));
  const auto n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    // For 1e-6, exp is -6, giving five zeros before the 1.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    // For 12.5 the digits are 125 and exp is 1, so the point goes after two digits.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return out;
}

TEST(AppendNumber, WritesWhatTheLibraryWrote) {
  int wrong = 0;
  for (double v : fakes::SampleDoubles()) {
    std::string got;
    AppendNumber(got, v);
    if (got != LibraryNumber(v)) {
      ADD_FAILURE() << got << " want " << LibraryNumber(v);
      // Ends the run after ten mismatches to keep the output readable.
      if (++wrong == 10) return;
    }
  }
}

}  // namespace
}  // namespace velmora::json
