#pragma once

// IP addresses read from text, the one reader of them: the sockets take only the
// usual spellings (others are the resolver's to answer), and the proxy rules
// every spelling that a system's address parser takes, since a request to any of
// them reaches the same machine.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// An IPv4 or IPv6 address.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address in the first 4

  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z.
  bool Loopback() const;
  // "127.0.0.1", "::1": the address as the C library's inet_ntop writes it. IPv6
  // groups are lower-case hex without leading zeros; the longest run (the first
  // of equals) of two or more zero groups becomes "::"; an IPv4-compatible
  // (::a.b.c.d) or IPv4-mapped (::ffff:a.b.c.d) address ends in dotted form. Both
  // builds write the same text.
  std::string Text() const;
};

// An IP literal in its usual spelling: dotted IPv4 ("127.0.0.1", four decimal
// parts without leading zeros) or IPv6 text without brackets or zone ("::1").
// Nothing for a name or another spelling of an address ("127.1").
std::optional<Address> ParseAddress(std::string_view text);

// An IP literal in any spelling that address parsers take: IPv4 as inet_aton
// reads it (one to four parts, each decimal, 0x hex or octal with a leading 0,
// the last filling the bytes that are left: "127.1", "0x7f.0.0.1", "2130706433"),
// and IPv6 as above with a zone after '%', which is ignored. No brackets.
std::optional<Address> ParseAnyAddress(std::string_view text);

}  // namespace velmora::net
