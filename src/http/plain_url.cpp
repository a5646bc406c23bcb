#include "http/plain_url.h"

#include "base/text.h"
#include "http/failures.h"

namespace velmora::http::plain {

namespace {

Error Other(std::string text) { return detail::NetFailure(net::NetError::kOther, std::move(text)); }

Error CheckCharacters(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would be refused as control
    // characters without the cast.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      return Other("invalid character " + text::Quote(std::string(1, c)) + " in URL");
  }
  return {};
}

// What follows "http://", or the failure for another scheme.
Result<std::string_view> AfterScheme(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Other("missing protocol scheme"));
  std::string scheme = text::AsciiLower(url.substr(0, sep));
  if (scheme == "https") return Fail(Other("https is not supported by the plain HTTP client"));
  if (scheme != "http") return Fail(Other("unsupported protocol scheme " + text::Quote(scheme)));
  return url.substr(sep + 3);
}

Result<std::uint16_t> ParsePort(std::string_view port) {
  // Five digits at most, and nothing but digits, keep stoul from throwing. The caller has already
  // ruled out an empty port. Leading zeros pass within that length: "00080" gives 80.
  bool ok = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long v = ok ? std::stoul(std::string(port)) : 0;
  if (!ok || v == 0 || v > 65535) {
    std::string written = ":";  // appended, as in ParseAuthority
    written += port;
    return Fail(Other("invalid port " + text::Quote(written) + " after host"));
  }
  return static_cast<std::uint16_t>(v);
}

// Host and port of the authority ("127.0.0.1:11434", "[::1]:80", "localhost").
Error ParseAuthority(std::string_view auth, Url& u) {
  std::string_view host = auth;
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return Other("missing ']' in host");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Other("invalid host " + text::Quote(auth));
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = auth.find(':'); colon != std::string_view::npos) {
    // An IPv6 address needs its brackets: "::1" is cut at its first colon, which leaves an empty
    // host and fails below.
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return Other("no host in the URL");
  // "host:" counts as "host": u.port keeps its default of 80.
  if (!port.empty()) {
    auto p = ParsePort(port);
    if (!p) return p.error();
    u.port = *p;
  }
  u.host = std::string(host);
  // Strings here grow by appending: GCC 12 at -O3 reports a false overlap
  // (-Wrestrict) where a literal is prepended or assigned.
  std::string key = text::AsciiLower(host);
  // Only a host that came in brackets can hold a colon. Putting them back keeps address and port
  // apart in the key: "::1" with port 80 gives "[::1]:80".
  if (key.find(':') != std::string::npos) {
    key.insert(key.begin(), '[');
    key += ']';
  }
  key += ':';
  key += std::to_string(u.port);
  u.key = std::move(key);
  return {};
}

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
  if (Error e = CheckCharacters(url)) return Fail(e);
  auto rest = AfterScheme(url);
  if (!rest) return Fail(rest.error());
  std::size_t end = rest->find_first_of("/?#");
  std::string_view auth = rest->substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest->substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (auth.find('@') != std::string_view::npos)
    return Fail(Other("user information in the URL is not supported"));

  Url u;
  if (Error e = ParseAuthority(auth, u)) return Fail(e);
  u.authority = std::string(auth);
  std::string target(tail.empty() || tail.front() == '?' ? 1 : 0, '/');
  target += tail;
  u.target = std::move(target);
  return u;
}

}  // namespace velmora::http::plain
