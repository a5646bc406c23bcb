/*
 * Splits an address into scheme, host and path, decodes the percent escapes of the last two, and
 * writes decoded hosts and paths back in escaped form. ParseUrl cuts off the fragment first, then
 * scheme, query and authority, narrowing one view of the input until the path is left; ParseHost
 * and Unescape check the pieces. The first failure ends the parse. Query, fragment, user name and
 * password are not kept: Url records only that user information was there.
 */
#include "config/url.h"

namespace velmora::config {

namespace {

// Only kHost and kZone change what Unescape accepts; the other three decode alike.
enum class Part { kPath, kHost, kZone, kUser, kFragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that IsHex accepts: anything else falls through to the last line and gives a
// meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c may stand unescaped in a host (or an IPv6 zone).
bool HostChar(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Near the end of s the quoted piece is shorter than three characters, so "%4" is shown as it
// stands.
Error BadEscape(std::string_view s, std::size_t i) {
  return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
}

// Decodes the percent escapes of one part of a URL, refusing the malformed ones.
Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that the two digit reads stay inside s: for "%4" at i = 0,
      // 2 >= 2 refuses it.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(BadEscape(s, i));
      // The shift binds tighter than the "|": "%C3" gives 12 << 4 | 3 = 195.
      int v = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
      bool percent = s.substr(i, 3) == "%25";
      // In a host an escape may only stand for a byte beyond ASCII (or "%25", the
      // percent of an IPv6 zone).
      if (part == Part::kHost && v < 0x80 && !percent) return Fail(BadEscape(s, i));
      // A zone may escape a blank or any host character, so "%20" passes, while "%2F" and bytes
      // from 0x80 up are refused. The range test must precede the cast to char.
      if (part == Part::kZone && !percent && v != ' ' &&
          (v >= 0x80 || !HostChar(static_cast<char>(v)))) {
        return Fail(BadEscape(s, i));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Unescaped bytes beyond ASCII pass through unchanged.
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        !HostChar(c)) {
      return Fail("invalid character \"" + std::string(1, c) + "\" in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

// Takes the port with its colon. Both "" and ":" pass, and only digits may follow the colon; the
// number's range is not checked.
bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port, then decodes the host with the port still attached. A bracketed address is
// decoded in up to three pieces, because its zone has looser escape rules than the text around it.
// Brackets without any "%" fall through to the plain decoding at the end.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) return Fail("invalid port \"" + std::string(port) + "\" after host");
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone == std::string_view::npos) {
      // A zone after a bare "%", as earlier versions stored it decoded.
      if (std::size_t bare = host.substr(0, close).find('%'); bare != std::string_view::npos) {
        auto before = Unescape(host.substr(0, bare), Part::kHost);
        if (!before) return before;
        auto inside = Unescape(host.substr(bare + 1, close - bare - 1), Part::kZone);
        if (!inside) return inside;
        auto after = Unescape(host.substr(close), Part::kHost);
        if (!after) return after;
        // The bare "%" was skipped above, so it is put back here: both spellings of a zone give
        // "[fe80::1%eth0]".
        return *before + "%" + *inside + *after;
      }
    } else {
      auto before = Unescape(host.substr(0, zone), Part::kHost);
      if (!before) return before;
      // This piece starts at the "%25" itself, which decodes to the "%" that separates address and
      // zone.
      auto inside = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!inside) return inside;
      auto after = Unescape(host.substr(close), Part::kHost);
      if (!after) return after;
      return *before + *inside + *after;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port)) return Fail("invalid port \"" + std::string(port) + "\" after host");
  }
  return Unescape(host, Part::kHost);
}

// Runs on the text before decoding, so "%" must be allowed for escapes. "@" is allowed because
// ParseUrl splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EscapeHost(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A plain char may be negative, and the shift would then index outside kHex; as unsigned,
      // byte 0xC3 becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?", ":" or "/" inside it is not taken for a delimiter. It
  // is decoded only to refuse malformed escapes.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), Part::kFragment);
    if (!fragment) return Fail(fragment.error());
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        url.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      // Leaving the loop right after this matters, as i still counts from the start of the old
      // view.
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is dropped undecoded, so a malformed escape in it doesn't fail the parse.
  if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme this is an opaque URL ("mailto:x", "localhost:8443"): no host.
    if (!url.scheme.empty()) return url;
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" separates the host: "a@b@host" has the user information "a@b".
    std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo");
      std::size_t colon = userinfo.find(':');
      // Name and password are decoded only to refuse malformed escapes; the results are discarded.
      auto name = Unescape(userinfo.substr(0, colon), Part::kUser);
      if (!name) return Fail(name.error());
      if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), Part::kUser);
        if (!password) return Fail(password.error());
      }
      url.has_user = true;
    }
  }

  auto path = Unescape(rest, Part::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace velmora::config
