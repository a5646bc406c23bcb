#include "http/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "base/thread.h"

namespace velmora::http::proxy {

namespace {

// An address as bytes: 4 of them for IPv4, 16 for IPv6.
struct Ip {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
};

// s is nothing but digits of that base, and their value at most max.
std::optional<std::uint64_t> Digits(std::string_view s, int base, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// A decimal number without leading zeros, at most max.
std::optional<std::uint64_t> Decimal(std::string_view s, std::uint64_t max) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return Digits(s, 10, max);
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
// filling the bytes that are left, as address parsers read them.
std::optional<std::uint32_t> ParseIPv4(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto n = Part(parts[i], 255);
    if (!n) return std::nullopt;
    v |= static_cast<std::uint32_t>(*n << (8 * (3 - i)));
  }
  const std::size_t left = 5 - parts.size();  // bytes the last part fills
  auto last = Part(parts.back(), (std::uint64_t{1} << (8 * left)) - 1);
  if (!last) return std::nullopt;
  return v | static_cast<std::uint32_t>(*last);
}

// Four decimal parts of at most 255, as the tail of an IPv6 address has them.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    auto n = Decimal(s.substr(0, dot), 255);
    if (!n) return std::nullopt;
    v = v << 8 | static_cast<std::uint32_t>(*n);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return v;
}

// The groups of an IPv6 address (a zone after '%' ignored), with "::" expanded.
std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view s) {
  s = s.substr(0, s.find('%'));
  std::array<std::uint16_t, 8> g{};
  std::size_t n = 0;
  std::optional<std::size_t> gap;  // where "::" stands
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      auto v4 = ParseDottedQuad(part);
      if (!v4 || n > 6) return std::nullopt;
      g[n++] = static_cast<std::uint16_t>(*v4 >> 16);
      g[n++] = static_cast<std::uint16_t>(*v4 & 0xffff);
      break;
    }
    auto v = part.size() <= 4 ? Digits(part, 16, 0xffff) : std::nullopt;
    if (!v || n == 8) return std::nullopt;
    g[n++] = static_cast<std::uint16_t>(*v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(':')) {
      if (gap) return std::nullopt;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single colon at the end
    }
  }
  if (!gap) return n == 8 ? std::optional(g) : std::nullopt;
  if (n > 7) return std::nullopt;  // "::" stands for one group at least
  std::array<std::uint16_t, 8> full{};
  for (std::size_t i = 0; i < *gap; ++i) full[i] = g[i];
  for (std::size_t i = *gap; i < n; ++i) full[8 - (n - i)] = g[i];
  return full;
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<Ip> ParseIp(std::string_view host) {
  host = Unbracketed(host);
  Ip ip;
  if (host.find(':') != std::string_view::npos) {
    auto g = ParseIPv6(host);
    if (!g) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
      ip.bytes[2 * i] = static_cast<std::uint8_t>((*g)[i] >> 8);
      ip.bytes[2 * i + 1] = static_cast<std::uint8_t>((*g)[i] & 0xff);
    }
    ip.size = 16;
    return ip;
  }
  auto v4 = ParseIPv4(host);
  if (!v4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) ip.bytes[i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
  ip.size = 4;
  return ip;
}

// The first `bits` bits of a and b agree.
bool SamePrefix(const Ip& a, const Ip& b, std::size_t bits) {
  for (std::size_t i = 0; i < bits; ++i) {
    int shift = 7 - static_cast<int>(i % 8);
    if (((a.bytes[i / 8] >> shift) & 1) != ((b.bytes[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

// An entry of no_proxy against an address: "addr" or "addr/bits".
bool MatchesIp(std::string_view entry, const Ip& host) {
  std::size_t slash = entry.find('/');
  auto ip = ParseIp(entry.substr(0, slash));
  if (!ip || ip->size != host.size) return false;
  std::size_t bits = host.size * 8;
  if (slash != std::string_view::npos) {
    auto n = Decimal(entry.substr(slash + 1), bits);
    if (!n) return false;
    bits = static_cast<std::size_t>(*n);
  }
  return SamePrefix(*ip, host, bits);
}

// A host name in lower case without a final dot.
std::string NameOf(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return text::AsciiLower(host);
}

std::string First(const std::vector<std::string_view>& names, const Getenv& getenv) {
  for (std::string_view n : names) {
    std::string v = getenv(n);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

const Names& CurlNames() {
  static constinit Lazy<const Names> kNames;
  return kNames.Get([] {
    return Names{{"http_proxy"},
                 {"https_proxy", "HTTPS_PROXY"},
                 {"all_proxy", "ALL_PROXY"},
                 {"no_proxy", "NO_PROXY"}};
  });
}

const Names& WindowsNames() {
  static constinit Lazy<const Names> kNames;
  return kNames.Get([] {
    return Names{
        {"http_proxy", "HTTP_PROXY"}, {"https_proxy", "HTTPS_PROXY"}, {}, {"no_proxy", "NO_PROXY"}};
  });
}

Environment Read(const Names& names, const Getenv& getenv) {
  return Environment{First(names.http, getenv), First(names.https, getenv),
                     First(names.all, getenv), First(names.no_proxy, getenv)};
}

bool IsLoopback(std::string_view host) {
  if (NameOf(host) == "localhost") return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->size == 4) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (ip->bytes == kOne) return true;
  return std::equal(kMapped.begin(), kMapped.end(), ip->bytes.begin()) && ip->bytes[12] == 127;
}

bool Exempt(std::string_view no_proxy, std::string_view host) {
  const std::optional<Ip> ip = ParseIp(host);
  const std::string name = NameOf(Unbracketed(host));
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!no_proxy.empty()) {
    std::size_t end = no_proxy.find_first_of(kSeparators);
    std::string_view entry = no_proxy.substr(0, end);
    no_proxy = end == std::string_view::npos ? std::string_view() : no_proxy.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      if (MatchesIp(entry, *ip)) return true;
      continue;
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    std::string e = NameOf(entry);
    if (e.empty()) continue;
    if (name == e) return true;
    if (name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Route Choose(const Environment& env, bool secure, std::string_view host, bool system) {
  if (IsLoopback(host) || Exempt(env.no_proxy, host)) return {};
  const std::string& own = secure ? env.https : env.http;
  const std::string& p = own.empty() ? env.all : own;
  if (!p.empty()) return {Via::kProxy, p};
  if (env.Any() || !system) return {};
  return {Via::kSystem, ""};
}

std::string Server(std::string_view proxy) {
  std::string_view v = text::TrimSpace(proxy);
  if (std::size_t scheme = v.find("://"); scheme != std::string_view::npos) {
    v.remove_prefix(scheme + 3);
  }
  v = v.substr(0, v.find('/'));
  if (std::size_t at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  return std::string(v);
}

}  // namespace velmora::http::proxy
