#include "fakes/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fakes/socket_network.h"
#include "net/socket.h"

namespace velmora::net {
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
TEST(Endpoint, TextAndLoopbackOfResolvedAddresses) {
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
    Endpoint ip;
    ip.v6 = c.v6;
    ip.bytes = c.bytes;
    ip.port = c.port;
    EXPECT_EQ(ip.Text(), c.text);
    EXPECT_EQ(ip.Loopback(), c.loopback) << c.text;
  }
}

TEST(ParseAddress, ReadsOnlyTheUsualSpellingsOfAnAddress) {
  struct Case {
    std::string host;
    std::optional<std::string> text;  // of the endpoint with port 80; none when refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},
      {"0.0.0.0", "0.0.0.0:80"},
      {"255.255.255.255", "255.255.255.255:80"},
      {"::1", "[::1]:80"},
      {"0:0:0:0:0:0:0:1", "[::1]:80"},
      {"::", "[::]:80"},
      {"1::", "[1::]:80"},
      {"FFFF::", "[ffff::]:80"},
      {"fe80::1", "[fe80::1]:80"},
      {"2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:80"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:80"},
      {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:80"},
      {"1:2:3:4:5:6:1.2.3.4", "[1:2:3:4:5:6:102:304]:80"},
      // Other spellings and names are the resolver's.
      {"127.1", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {":::", std::nullopt},
      {":1::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1:2:3:4:5:6:7:", std::nullopt},
      {"12345::", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto ip = ParseAddress(c.host);
    ASSERT_EQ(ip.has_value(), c.text.has_value());
    if (ip) {
      EXPECT_EQ((Endpoint{*ip, 80}.Text()), *c.text);
    }
  }
}

// The spellings that the proxy rules must see through: whatever a resolver reads
// as an address names that address.
TEST(ParseAnyAddress, ReadsEverySpellingOfAddressParsers) {
  struct Case {
    std::string text;
    std::optional<std::string> address;  // none when refused
    bool loopback = false;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.1", "127.0.0.1", true},
      {"127.65536", "127.1.0.0", true},
      {"0x7f.1", "127.0.0.1", true},
      {"0X7F.0.0.2", "127.0.0.2", true},
      {"0177.0.0.1", "127.0.0.1", true},
      {"2130706433", "127.0.0.1", true},
      {"0x7f000001", "127.0.0.1", true},
      {"10.1.258", "10.1.1.2"},
      {"0", "0.0.0.0"},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"fe80::1%eth0", "fe80::1"},
      {"::1%25lo", "::1", true},
      {"256.0.0.1", std::nullopt},
      {"127.0.0.256", std::nullopt},
      {"1.16777216", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"08.0.0.1", std::nullopt},
      {"0x", std::nullopt},
      {"0xg.1", std::nullopt},
      {"127.0.0.1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1.2.3.04", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseAnyAddress(c.text);
    ASSERT_EQ(ip.has_value(), c.address.has_value());
    if (ip) {
      EXPECT_EQ(ip->Text(), *c.address);
      EXPECT_EQ(ip->Loopback(), c.loopback);
    }
  }
}

// Idle tells whether a kept connection may carry a new request: nothing unread
// and not closed by the peer. Over the system's sockets, both builds.
TEST(SystemConn, IdleSeesUnreadBytesAndThePeersClose) {
  std::uint16_t port = 0;
  fakes::sock::Socket listener = fakes::sock::Listen(&port);
  ASSERT_TRUE(listener);
  fakes::sock::WakePair wake = fakes::sock::MakeWakePair();
  auto network = SystemNetwork();
  auto waker = network->NewWaker();
  ASSERT_TRUE(waker);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto conn = network->Connect(fakes::Loopback4(port), deadline, **waker);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(fakes::sock::Wait(listener, false, wake.wait, 10000), fakes::sock::Io::kReady);
  fakes::sock::Socket peer = fakes::sock::Accept(listener);
  ASSERT_TRUE(peer);
  EXPECT_TRUE((*conn)->Idle());

  ASSERT_EQ(fakes::sock::Send(peer, "ab", 2), 2);
  char c = 0;
  auto got = (*conn)->Read(&c, 1, deadline, **waker);
  ASSERT_TRUE(got && *got == 1);
  EXPECT_FALSE((*conn)->Idle());  // "b" is still there
  EXPECT_FALSE((*conn)->Idle());  // and was not consumed by looking
  got = (*conn)->Read(&c, 1, deadline, **waker);
  ASSERT_TRUE(got && *got == 1);
  EXPECT_EQ(c, 'b');
  EXPECT_TRUE((*conn)->Idle());

  fakes::sock::Shutdown(peer);
  got = (*conn)->Read(&c, 1, deadline, **waker);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE((*conn)->Idle());
}

}  // namespace
}  // namespace velmora::net
