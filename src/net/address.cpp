#include "net/address.h"

#include <algorithm>
#include <vector>

namespace velmora::net {

namespace {

void AppendIpv4(std::string& out, const std::uint8_t* b) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void AppendIpv6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  unsigned group[8];
  for (std::size_t i = 0; i < 8; ++i) group[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of zero groups; the first one when two are as long.
  int run = -1;
  int run_len = 0;
  for (int i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > run_len) {
      run = i;
      run_len = j - i;
    }
    i = j;
  }
  if (run_len < 2) run = -1;  // a lone zero group stays "0"

  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (run >= 0 && i >= run && i < run + run_len) {
      if (i == run) out += ':';
      continue;
    }
    if (i > 0) out += ':';
    if (i == 6 && run == 0 && (run_len == 6 || (run_len == 5 && group[5] == 0xffff))) {
      AppendIpv4(out, &b[12]);
      return;
    }
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (group[i] >> shift) & 0xf;
      if (d != 0 || digits || shift == 0) {
        out += kHex[d];
        digits = true;
      }
    }
  }
  if (run >= 0 && run + run_len == 8) out += ':';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0 to 255, without leading zeros (which some resolvers
// read as octal).
bool ParseIpv4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// One group of one to four hex digits off the front of s, or -1.
long TakeHexGroup(std::string_view& s) {
  std::size_t digits = 0;
  long v = 0;
  while (digits < s.size() && digits < 5 && HexValue(s[digits]) >= 0)
    v = v * 16 + HexValue(s[digits++]);
  if (digits == 0 || digits > 4) return -1;
  s.remove_prefix(digits);
  return v;
}

// Up to eight groups of one to four hex digits, at most one "::" for a run of
// zero groups, optionally ending in a dotted IPv4 address for the last two.
bool ParseIpv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;               // bytes filled
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (s.find(':') == std::string_view::npos && s.find('.') != std::string_view::npos) {
      if (n > 12 || !ParseIpv4(s, &b[n])) return false;
      n += 4;
      break;
    }
    const long v = TakeHexGroup(s);
    if (v < 0 || n == 16) return false;
    b[n++] = static_cast<std::uint8_t>(v >> 8);
    b[n++] = static_cast<std::uint8_t>(v & 0xff);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return false;  // a lone trailing colon too
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (gap) return false;
      gap = n;
      s.remove_prefix(1);
    }
  }
  if (!gap) {
    if (n != 16) return false;
  } else {
    if (n > 14) return false;  // "::" stands for at least one group
    // The groups after "::" move to the end; zeros fill the room.
    const std::size_t tail = n - *gap;
    std::copy_backward(b.begin() + static_cast<long>(*gap), b.begin() + static_cast<long>(n),
                       b.end());
    std::fill_n(b.begin() + static_cast<long>(*gap), 16 - *gap - tail, 0);
  }
  out = b;
  return true;
}

// s is nothing but digits of that base, and their value at most max.
std::optional<std::uint64_t> Digits(std::string_view s, int base, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// One part of an IPv4 address in the forms inet_aton takes: decimal, 0x hex,
// octal with a leading 0. At most max.
std::optional<std::uint64_t> Part(std::string_view s, std::uint64_t max) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return Digits(s.substr(2), 16, max);
  if (s.size() > 1 && s[0] == '0') return Digits(s.substr(1), 8, max);
  return Digits(s, 10, max);
}

// "127.0.0.1", "127.1", "0x7f000001", "2130706433": one to four parts, the last
// filling the bytes that are left, as inet_aton reads them.
bool ParseAnyIpv4(std::string_view s, std::uint8_t* out) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto n = Part(parts[i], 255);
    if (!n) return false;
    v |= static_cast<std::uint32_t>(*n << (8 * (3 - i)));
  }
  const std::size_t left = 5 - parts.size();  // bytes the last part fills
  auto last = Part(parts.back(), (std::uint64_t{1} << (8 * left)) - 1);
  if (!last) return false;
  v |= static_cast<std::uint32_t>(*last);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  return true;
}

}  // namespace

bool Address::Loopback() const {
  const auto& b = bytes;
  if (!v6) return b[0] == 127;
  bool upper_zero = true;  // the first 80 bits
  for (std::size_t i = 0; i < 10; ++i) upper_zero = upper_zero && b[i] == 0;
  if (!upper_zero) return false;
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

std::string Address::Text() const {
  std::string out;
  if (v6) {
    AppendIpv6(out, bytes);
  } else {
    AppendIpv4(out, bytes.data());
  }
  return out;
}

std::optional<Address> ParseAddress(std::string_view text) {
  Address a;
  if (ParseIpv4(text, a.bytes.data())) return a;
  a.v6 = true;
  if (ParseIpv6(text, a.bytes)) return a;
  return std::nullopt;
}

std::optional<Address> ParseAnyAddress(std::string_view text) {
  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (ParseAnyIpv4(text, a.bytes.data())) return a;
    return std::nullopt;
  }
  a.v6 = true;
  if (ParseIpv6(text.substr(0, text.find('%')), a.bytes)) return a;
  return std::nullopt;
}

}  // namespace velmora::net
