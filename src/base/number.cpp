#include "base/number.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::number {
namespace {

// An unsigned integer of up to 32 × N bits. Limbs are little-endian and the top
// one is never zero.
template <std::size_t N>
class Big {
 public:
  explicit Big(std::uint64_t v = 0) {
    limb_[0] = static_cast<std::uint32_t>(v);
    limb_[1] = static_cast<std::uint32_t>(v >> 32);
    n_ = limb_[1] != 0 ? 2 : limb_[0] != 0 ? 1 : 0;
  }

  bool IsZero() const { return n_ == 0; }

  // *this = *this * m
  void Mul(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (int i = 0; i < n_; ++i) {
      const std::uint64_t t = std::uint64_t{limb_[i]} * m + carry;
      limb_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limb_[n_++] = static_cast<std::uint32_t>(carry);
  }

  void MulPow10(int n) {
    static constexpr std::uint32_t kPow10[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
    for (; n >= 9; n -= 9) Mul(kPow10[9]);
    if (n > 0) Mul(kPow10[n]);
  }

  void ShiftLeft(int bits) {
    if (n_ == 0) return;
    const int words = bits / 32;
    const int rest = bits % 32;
    if (rest != 0) {
      std::uint32_t carry = 0;
      for (int i = 0; i < n_; ++i) {
        const std::uint32_t next = limb_[i] >> (32 - rest);
        limb_[i] = (limb_[i] << rest) | carry;
        carry = next;
      }
      if (carry != 0) limb_[n_++] = carry;
    }
    if (words != 0) {
      for (int i = n_ - 1; i >= 0; --i) limb_[i + words] = limb_[i];
      for (int i = 0; i < words; ++i) limb_[i] = 0;
      n_ += words;
    }
  }

  void Add(const Big& o) {
    const int n = n_ > o.n_ ? n_ : o.n_;
    std::uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t t = std::uint64_t{limb_[i]} + o.limb_[i] + carry;
      limb_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    n_ = n;
    if (carry != 0) limb_[n_++] = static_cast<std::uint32_t>(carry);
  }

  // *this = *this - o, where o <= *this.
  void Sub(const Big& o) {
    std::int64_t borrow = 0;
    for (int i = 0; i < n_; ++i) {
      std::int64_t t = std::int64_t{limb_[i]} - (i < o.n_ ? o.limb_[i] : 0) - borrow;
      borrow = t < 0 ? 1 : 0;
      if (t < 0) t += std::int64_t{1} << 32;
      limb_[i] = static_cast<std::uint32_t>(t);
    }
    Trim();
  }

  // *this = *this / d; gives the remainder.
  std::uint32_t Div(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (int i = n_ - 1; i >= 0; --i) {
      const std::uint64_t cur = (rem << 32) | limb_[i];
      limb_[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    Trim();
    return static_cast<std::uint32_t>(rem);
  }

  friend int Compare(const Big& a, const Big& b) {
    if (a.n_ != b.n_) return a.n_ < b.n_ ? -1 : 1;
    for (int i = a.n_ - 1; i >= 0; --i) {
      if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  void Trim() {
    while (n_ > 0 && limb_[n_ - 1] == 0) --n_;
  }

  std::uint32_t limb_[N] = {};
  int n_ = 0;
};

// The digit generation meets a double's exact value scaled by a power of ten:
// under 2^1090. The reader compares a literal of up to kMaxDigits digits with a
// halfway point between doubles, both scaled to whole numbers: under 2^3800.
using Small = Big<40>;
using Large = Big<128>;

struct Parts {
  std::uint64_t f;  // the significand, with the hidden bit
  int e;            // the value is f × 2^e
  bool nearer_below;
};

Parts Split(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) return {fraction, -1074, false};  // subnormal: evenly spaced
  // At a power of two the next double down is twice as near as the next one up.
  return {fraction | (std::uint64_t{1} << 52), biased - 1075, fraction == 0 && biased > 1};
}

void AppendDecimal(std::string& out, std::uint64_t n) {
  char buf[20];
  int i = 20;
  do {
    buf[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(buf + i, buf + 20);
}

}  // namespace

// Steele and White's free-format digits with Burger and Dybvig's exact arithmetic:
// the value and the halfway points to its neighbours are r/s ± m/s, and digits
// come out until the prefix alone, or the prefix with its last digit raised, lies
// strictly between the halfway points (or on one of them when the significand is
// even, because a tie reads back to the even significand).
Decimal Shortest(double v) {
  Decimal out;
  out.negative = std::signbit(v);
  if (v == 0) {
    out.digits[0] = '0';
    out.count = 1;
    return out;
  }
  const Parts p = Split(v);
  const bool inclusive = (p.f & 1) == 0;
  Small r(p.f), s(1), plus(1), minus(1);
  const int extra = p.nearer_below ? 2 : 1;
  if (p.e >= 0) {
    r.ShiftLeft(p.e + extra);
    s = Small(std::uint64_t{1} << extra);
    plus.ShiftLeft(p.e + extra - 1);
    minus.ShiftLeft(p.e);
  } else {
    r.ShiftLeft(extra);
    s.ShiftLeft(extra - p.e);
    plus = Small(std::uint64_t{1} << (extra - 1));
  }
  // True when the upper halfway point reaches s: the first digit would be ten.
  const auto reaches = [&](const Small& num, const Small& margin) {
    Small high = num;
    high.Add(margin);
    const int c = Compare(high, s);
    return inclusive ? c >= 0 : c > 0;
  };
  // k is the smallest power of ten above the upper halfway point. The value
  // lies in [2^b, 2^(b+1)), so k is near b × log10(2) (78913 / 2^18) plus one;
  // the loops below correct the guess either way.
  const int b = p.e + 63 - std::countl_zero(p.f);
  int k = ((b * 78913) >> 18) + 1;
  if (k >= 0) {
    s.MulPow10(k);
  } else {
    r.MulPow10(-k);
    plus.MulPow10(-k);
    minus.MulPow10(-k);
  }
  while (reaches(r, plus)) {
    s.Mul(10);
    ++k;
  }
  for (;;) {
    Small r10 = r, plus10 = plus;
    r10.Mul(10);
    plus10.Mul(10);
    if (reaches(r10, plus10)) break;
    r = r10;
    plus = plus10;
    minus.Mul(10);
    --k;
  }
  for (;;) {
    r.Mul(10);
    plus.Mul(10);
    minus.Mul(10);
    int d = 0;
    while (Compare(r, s) >= 0) {
      r.Sub(s);
      ++d;
    }
    const int lc = Compare(r, minus);
    const bool low = inclusive ? lc <= 0 : lc < 0;
    const bool high = reaches(r, plus);
    if (low && high) {
      // Both fit: the nearer one, the even digit on a tie.
      Small twice = r;
      twice.Mul(2);
      const int c = Compare(twice, s);
      if (c > 0 || (c == 0 && d % 2 == 1)) ++d;
    } else if (high) {
      ++d;
    }
    out.digits[out.count++] = static_cast<char>('0' + d);
    if (low || high) break;
  }
  out.exponent = k - 1;
  return out;
}

void AppendPlain(std::string& out, const Decimal& d) {
  const std::string_view digits = d.Digits();
  if (d.negative) out += '-';
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (whole >= digits.size()) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits.substr(0, whole));
    out += '.';
    out.append(digits.substr(whole));
  }
}

void AppendExponent(std::string& out, const Decimal& d, int exponent_digits) {
  const std::string_view digits = d.Digits();
  if (d.negative) out += '-';
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += d.exponent < 0 ? "e-" : "e+";
  const std::size_t at = out.size();
  AppendDecimal(out, static_cast<std::uint64_t>(d.exponent < 0 ? -d.exponent : d.exponent));
  const auto written = static_cast<int>(out.size() - at);
  if (written < exponent_digits) {
    out.insert(at, static_cast<std::size_t>(exponent_digits - written), '0');
  }
}

std::string Whole(double v) {
  std::string out;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a < 4503599627370496.0) {  // 2^52: below it a double may have a fraction
    auto n = static_cast<std::uint64_t>(a);
    const double fraction = a - static_cast<double>(n);  // exact
    if (fraction > 0.5 || (fraction == 0.5 && (n & 1) != 0)) ++n;
    AppendDecimal(out, n);
    return out;
  }
  const Parts p = Split(a);
  Small b(p.f);
  b.ShiftLeft(p.e);
  std::uint32_t chunks[40];  // nine digits each, least significant first
  int n = 0;
  while (!b.IsZero()) chunks[n++] = b.Div(1000000000);
  AppendDecimal(out, chunks[--n]);
  while (n > 0) {
    const std::size_t at = out.size();
    AppendDecimal(out, chunks[--n]);
    out.insert(at, 9 - (out.size() - at), '0');
  }
  return out;
}

namespace {

// Digits beyond these can't decide the rounding: a halfway point between two
// doubles has at most 768 significant digits. Whatever follows only counts as
// "more than zero".
constexpr std::size_t kMaxDigits = 800;

// The literal's value: digits × 10^exponent, the digits without leading or
// trailing zeros and cut to kMaxDigits, more when something nonzero was cut.
struct Literal {
  std::string_view digits;
  long long exponent = 0;
  bool more = false;
};

// Compares the literal's value with m × 2^q.
int CompareTo(const Literal& lit, std::uint64_t m, int q) {
  Large lhs, rhs(m);
  for (std::size_t i = 0; i < lit.digits.size(); i += 9) {
    const std::string_view chunk = lit.digits.substr(i, 9);
    std::uint32_t n = 0;
    for (char c : chunk) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    lhs.MulPow10(static_cast<int>(chunk.size()));
    Large add(n);
    lhs.Add(add);
  }
  if (lit.exponent >= 0) {
    lhs.MulPow10(static_cast<int>(lit.exponent));
  } else {
    rhs.MulPow10(static_cast<int>(-lit.exponent));
  }
  if (q >= 0) {
    rhs.ShiftLeft(q);
  } else {
    lhs.ShiftLeft(-q);
  }
  const int c = Compare(lhs, rhs);
  return c == 0 && lit.more ? 1 : c;
}

// The literal's value near enough: its first nineteen digits, exact in a long
// double's 64-bit significand, scaled by the power of ten, which squaring builds
// with a relative error far below a double's unit in the last place.
double Estimate(const Literal& lit) {
  const std::string_view head = lit.digits.substr(0, 19);
  std::uint64_t n = 0;
  for (char c : head) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  long long e = lit.exponent + static_cast<long long>(lit.digits.size() - head.size());
  const bool down = e < 0;
  if (down) e = -e;
  long double scale = 1, square = 10;
  for (; e != 0; e >>= 1) {
    if ((e & 1) != 0) scale *= square;
    square *= square;
  }
  const long double v = down ? static_cast<long double>(n) / scale : n * scale;
  const long double max = std::numeric_limits<double>::max();
  return static_cast<double>(v > max ? max : v);
}

}  // namespace

std::optional<double> Read(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(from, i - from);
  };
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  const std::string_view whole = digits();
  if (whole.size() > 1 && whole[0] == '0') return std::nullopt;
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    if (fraction.empty()) return std::nullopt;
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool down = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view e = digits();
    if (e.empty()) return std::nullopt;
    for (char c : e) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    if (down) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  const double zero = negative ? -0.0 : 0.0;

  // The digits as one run: whole and fraction part side by side.
  std::string run(whole);
  run.append(fraction);
  Literal lit;
  lit.exponent = exponent - static_cast<long long>(fraction.size());
  const std::size_t first = run.find_first_not_of('0');
  if (first == std::string::npos) return zero;
  const std::size_t last = run.find_last_not_of('0');
  lit.exponent += static_cast<long long>(run.size() - 1 - last);
  lit.digits = std::string_view(run).substr(first, last + 1 - first);
  // The value lies in [10^(order-1), 10^order): far outside a double's range
  // there is nothing to compare.
  const long long order = static_cast<long long>(lit.digits.size()) + lit.exponent;
  if (order > 310) return std::nullopt;
  if (order < -330) return zero;
  if (lit.digits.size() > kMaxDigits) {
    lit.exponent += static_cast<long long>(lit.digits.size() - kMaxDigits);
    lit.digits = lit.digits.substr(0, kMaxDigits);
    lit.more = true;  // the last digit kept or cut is not zero
  }

  // Most literals have few digits and a small exponent: the digits are then an
  // exact double, and so is the power of ten, and one multiplication or division
  // rounds correctly by itself.
  if (lit.digits.size() <= 15 && lit.exponent >= -22 && lit.exponent <= 22) {
    std::uint64_t n = 0;
    for (char c : lit.digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double m = static_cast<double>(n);
    const double v = lit.exponent >= 0 ? m * kPow10[lit.exponent] : m / kPow10[-lit.exponent];
    return negative ? -v : v;
  }

  // The first guess is off by a unit in the last place at most; exact
  // comparisons with the halfway points to its neighbours then step to the
  // nearest double.
  double d = Estimate(lit);
  for (;;) {
    const Parts p = Split(d);
    const bool odd = (p.f & 1) != 0;
    // Halfway up, then halfway down; a tie goes to the even significand.
    const int up = CompareTo(lit, 2 * p.f + 1, p.e - 1);
    if (up > 0 || (up == 0 && odd)) {
      if (d == std::numeric_limits<double>::max()) return std::nullopt;
      d = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + 1);
      continue;
    }
    if (d > 0) {
      const int down = p.nearer_below ? CompareTo(lit, 4 * p.f - 1, p.e - 2)
                                      : CompareTo(lit, 2 * p.f - 1, p.e - 1);
      if (down < 0 || (down == 0 && odd)) {
        d = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) - 1);
        continue;
      }
    }
    break;
  }
  return negative ? -d : d;
}

}  // namespace velmora::number
