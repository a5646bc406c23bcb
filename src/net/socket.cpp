#include "net/socket.h"

#include <chrono>

#include "net/error.h"
#include "net/socket_internal.h"

namespace velmora::net {

const Error& TimedOut() {
  static const Error e("i/o timeout");
  return e;
}

const Error& Woken() {
  static const Error e("operation was canceled");
  return e;
}

namespace detail {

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

}  // namespace

bool IsLoopback(const IpEndpoint& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return b[0] == 127;
  bool upper_zero = true;  // the first 80 bits
  for (std::size_t i = 0; i < 10; ++i) upper_zero = upper_zero && b[i] == 0;
  if (!upper_zero) return false;
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

std::string AddressText(const IpEndpoint& ip) {
  std::string out;
  if (ip.v6) {
    out += '[';
    AppendIpv6(out, ip.bytes);
    out += ']';
  } else {
    AppendIpv4(out, ip.bytes.data());
  }
  out += ':';
  out += std::to_string(ip.port);
  return out;
}

Address MakeAddress(const IpEndpoint& ip, std::string raw) {
  Address a;
  a.text = AddressText(ip);
  a.raw = std::move(raw);
  a.loopback = IsLoopback(ip);
  return a;
}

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
