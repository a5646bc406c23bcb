#pragma once

#include <string>

#include "base/error.h"
#include "http/http.h"
#include "http/plain_url.h"

namespace velmora::http::plain {

// A method or header that would break the request's framing is refused (kind
// kOther), so that no text from a settings file can add headers of its own.
[[nodiscard]] Error CheckRequest(const Request& req);

// The request's bytes: the request line, Host (unless the caller gave one), the
// caller's headers in order, then the body with its Content-Length. The framing
// is this client's own: a caller's Content-Length or Transfer-Encoding is left
// out.
std::string RequestBytes(const Request& req, const Url& url);

}  // namespace velmora::http::plain
