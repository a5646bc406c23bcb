#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "net/socket_internal.h"

namespace velmora::net::detail {
namespace {

struct EndpointCase {
  bool v6;
  std::array<std::uint8_t, 16> bytes;
  std::uint16_t port;
  std::string text;
  bool loopback;
};

// The texts are those of glibc's inet_ntop, on both builds (Windows' own differs
// in a few IPv6 corners, which is why the formatting is not left to it).
TEST(IpEndpoint, TextAndLoopbackOfResolvedAddresses) {
  const EndpointCase cases[] = {
      {false, {127, 0, 0, 1}, 80, "127.0.0.1:80", true},
      {false, {127, 255, 3, 4}, 11434, "127.255.3.4:11434", true},
      {false, {10, 0, 0, 1}, 8188, "10.0.0.1:8188", false},
      {false, {0, 0, 0, 0}, 1, "0.0.0.0:1", false},
      {false, {255, 255, 255, 255}, 65535, "255.255.255.255:65535", false},
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, "[::1]:80", true},
      {true, {}, 80, "[::]:80", false},
      {true,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
       80,
       "[::ffff:127.0.0.1]:80",
       true},
      {true,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2},
       80,
       "[::ffff:192.168.1.2]:80",
       false},
      // IPv4-compatible: dotted as well, but not the loopback.
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, 80, "[::127.0.0.1]:80", false},
      {true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, "[fe80::1]:80", false},
      // Leading zeros of a group go; hex is lower case.
      {true,
       {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD},
       443,
       "[2001:db8:a0::abcd]:443",
       false},
      // Of two runs of zero groups as long, the first becomes "::".
      {true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       80,
       "[2001:db8::1:0:0:1]:80",
       false},
      // The longer run wins even when it comes last.
      {true, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 80, "[0:0:1::]:80", false},
      // A lone zero group stays.
      {true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       80,
       "[2001:db8:0:1:1:1:1:1]:80",
       false},
      {true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 80, "[1::]:80", false},
  };
  for (const auto& c : cases) {
    IpEndpoint ip;
    ip.v6 = c.v6;
    ip.bytes = c.bytes;
    ip.port = c.port;
    EXPECT_EQ(AddressText(ip), c.text);
    EXPECT_EQ(IsLoopback(ip), c.loopback) << c.text;
    Address a = MakeAddress(ip, "raw bytes");
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.raw, "raw bytes");
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace velmora::net::detail
