/*
 * Decides how a request reaches its host: directly, through a proxy named in the environment, or
 * by the platform's own setting. Read gathers the variables through the getenv it is given, and
 * Choose applies them after asking IsLoopback and Exempt. Exempt compares a host that parses as an
 * address only with addresses, and any other host only with names. Server cuts a proxy's address
 * down to its host and port.
 */
#include "http/proxy.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "base/thread.h"
#include "net/address.h"

namespace velmora::http::proxy {

namespace {

// A decimal number without leading zeros, at most max.
std::optional<std::uint64_t> Decimal(std::string_view s, std::uint64_t max) {
  // "0" is a number here, but "08" is not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is never above max before the next multiplication and can't
    // wrap for the 32 or 128 passed here.
    if (v > max) return std::nullopt;
  }
  return v;
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// An address in any spelling, in brackets or not.
std::optional<net::Address> AddressOf(std::string_view host) {
  return net::ParseAnyAddress(Unbracketed(host));
}

// The first `bits` bits of a and b agree.
bool SamePrefix(const net::Address& a, const net::Address& b, std::size_t bits) {
  for (std::size_t i = 0; i < bits; ++i) {
    // Bits count from the top of each byte: i = 9 is byte 1 with a shift of 6.
    int shift = 7 - static_cast<int>(i % 8);
    if (((a.bytes[i / 8] >> shift) & 1) != ((b.bytes[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

// An entry of no_proxy against an address: "addr" or "addr/bits".
bool MatchesIp(std::string_view entry, const net::Address& host) {
  std::size_t slash = entry.find('/');
  auto ip = AddressOf(entry.substr(0, slash));
  // The families must agree before the bits are compared, as both the length and the meaning of a
  // prefix depend on them.
  if (!ip || ip->v6 != host.v6) return false;
  std::size_t bits = host.v6 ? 128 : 32;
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
  // Removed before parsing, so "127.0.0.1." is loopback too.
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::optional<net::Address> ip = AddressOf(host);
  return ip && ip->Loopback();
}

bool Exempt(std::string_view no_proxy, std::string_view host) {
  const std::optional<net::Address> ip = AddressOf(host);
  const std::string name = NameOf(Unbracketed(host));
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!no_proxy.empty()) {
    std::size_t end = no_proxy.find_first_of(kSeparators);
    std::string_view entry = no_proxy.substr(0, end);
    // Moves past one separator only; a pair such as ", " yields an empty entry, skipped below.
    no_proxy = end == std::string_view::npos ? std::string_view() : no_proxy.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      if (MatchesIp(entry, *ip)) return true;
      // An address never falls through to the suffix test, where the entry "3.4" would match the
      // end of 1.2.3.4.
      continue;
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    std::string e = NameOf(entry);
    if (e.empty()) continue;
    if (name == e) return true;
    // The dot keeps the match to whole labels. For the entry "example.com", "a.example.com" has a
    // dot at index 13 - 11 - 1 = 1 and matches; "myexample.com" has a "y" there and doesn't.
    if (name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Route Choose(const Environment& env, bool secure, std::string_view host, bool system) {
  // Tested before any proxy is considered, so kSystem can't apply to these hosts either.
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
  // The scheme has to be gone by now, or this would cut at its slashes.
  v = v.substr(0, v.find('/'));
  // The last "@" counts, so a password that contains one is dropped whole: "u:p@q@proxy:3128"
  // gives "proxy:3128".
  if (std::size_t at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  return std::string(v);
}

}  // namespace velmora::http::proxy
