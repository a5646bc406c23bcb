#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::http::plain {

// An http:// address, taken apart for one exchange.
struct Url {
  std::string host;       // without brackets, for the resolver
  std::string authority;  // the Host header: as written, with the port when given
  std::uint16_t port = 80;
  std::string target;  // path and query; "/" when the address has no path
  std::string key;     // host (in lower case) and port: which idle connections fit
};

// The parts of an absolute http:// address; the fragment is dropped. Fails, of
// kind kOther, for another scheme, user information, a missing host, a bad port
// or a control character or blank anywhere (which would break the request line).
[[nodiscard]] Result<Url> ParseUrl(std::string_view url);

}  // namespace velmora::http::plain
