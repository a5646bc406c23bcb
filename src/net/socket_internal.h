#pragma once

// What the socket files of both platforms share. Each reads its own socket
// addresses into an IpEndpoint; the rules about it live once, here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/socket.h"

namespace velmora::net::detail {

// An IPv4 or IPv6 address and a port, taken out of the platform's sockaddr.
struct IpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address in the first 4
  std::uint16_t port = 0;
};

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z.
bool IsLoopback(const IpEndpoint& ip);

// "127.0.0.1:80", "[::1]:80": the address as the C library's inet_ntop writes
// it, then the port. IPv6 groups are lower-case hex without leading zeros; the
// longest run (the first of equals) of two or more zero groups becomes "::"; an
// IPv4-compatible (::a.b.c.d) or IPv4-mapped (::ffff:a.b.c.d) address ends in
// dotted form. Both builds write the same text.
std::string AddressText(const IpEndpoint& ip);

// The resolved Address of ip, whose socket address in the platform's bytes is raw.
Address MakeAddress(const IpEndpoint& ip, std::string raw);

// "lookup <host>: <why>", a net::NetError of kind kOther.
Error LookupFailure(const std::string& host, std::string_view why);

// How long a wait for deadline may block, in whole milliseconds rounded up (so
// that it never ends just before the deadline) and at most 2^30; none once the
// deadline has passed.
std::optional<int> WaitMillis(Clock::time_point deadline);

}  // namespace velmora::net::detail
