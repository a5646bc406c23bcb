#pragma once

// A small URL reader for the addresses the user types: scheme://[userinfo@]host
// [:port][/path][?query][#fragment], read the way Go's net/url reads them where
// it matters to the address checks.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::config {

struct Url {
  std::string scheme;     // lower case; empty when there is none
  bool has_user = false;  // an "@" in the authority, even with nothing before it
  std::string host;       // with the port as written, escapes decoded; empty when none
  std::string path;       // escapes decoded
};

// Fails for control characters, a bad percent escape, a bad port, a bad
// character in the host or user information, and a first path segment with a
// colon when there is no scheme ("host:8443/x"). An IPv6 zone may also follow a
// bare "%" ("[fe80::1%eth0]", as earlier versions stored it).
[[nodiscard]] Result<Url> ParseUrl(std::string_view raw);

// A decoded host written back into an address: "%" (of an IPv6 zone) as "%25",
// so that ParseUrl reads it as the same host again.
std::string EscapeHost(std::string_view host);
// A decoded path written back into an address: every byte escaped (%XX) but
// letters, digits, "-._~!$&'()*+,;=:@/", so that "?", "#", "%", blanks, controls
// and bytes beyond ASCII stay part of the path on the next reading.
std::string EscapePath(std::string_view path);

}  // namespace velmora::config
