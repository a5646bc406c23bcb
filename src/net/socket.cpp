#include "net/socket.h"

#include <algorithm>
#include <chrono>

#include "base/thread.h"
#include "net/error.h"
#include "net/socket_internal.h"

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

}  // namespace

bool Endpoint::Loopback() const {
  const auto& b = bytes;
  if (!v6) return b[0] == 127;
  bool upper_zero = true;  // the first 80 bits
  for (std::size_t i = 0; i < 10; ++i) upper_zero = upper_zero && b[i] == 0;
  if (!upper_zero) return false;
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

std::string Endpoint::Text() const {
  std::string out;
  if (v6) {
    out += '[';
    AppendIpv6(out, bytes);
    out += ']';
  } else {
    AppendIpv4(out, bytes.data());
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<Endpoint> ParseIp(std::string_view host, std::uint16_t port) {
  Endpoint e;
  e.port = port;
  if (ParseIpv4(host, e.bytes.data())) return e;
  e.v6 = true;
  if (ParseIpv6(host, e.bytes)) return e;
  return std::nullopt;
}

const Error& TimedOut() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("i/o timeout"); });
}

const Error& Woken() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("operation was canceled"); });
}

namespace detail {

Error LookupFailure(const std::string& host, std::string_view why) {
  return Error::WithDetail("lookup " + host + ": " + std::string(why),
                           net::NetError(net::NetError::kOther));
}

std::optional<int> WaitMillis(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

}  // namespace detail

}  // namespace velmora::net
