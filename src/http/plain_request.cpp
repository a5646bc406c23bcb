/*
 * Checks a request and turns it into HTTP/1.1 bytes. RequestBytes copies the method and headers
 * without checking them, so CheckRequest has to pass first.
 */
#include "http/plain_request.h"

#include "base/text.h"
#include "http/failures.h"
#include "http/wire.h"

namespace velmora::http::plain {

namespace {

bool MayHaveBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Error CheckRequest(const Request& req) {
  if (!wire::IsToken(req.method)) {
    return detail::NetFailure(net::NetError::kOther, "invalid method " + text::Quote(req.method));
  }
  return wire::CheckHeaders(req.headers);
}

std::string RequestBytes(const Request& req, const Url& url) {
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method + " " + url.target + " HTTP/1.1\r\n";
  // Added only when the caller gave none, or the request would carry two Host headers.
  if (!wire::HasHeader(req.headers, "Host")) out += "Host: " + url.authority + "\r\n";
  for (const auto& h : req.headers) {
    if (wire::FramingHeader(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  // An empty POST, PUT or PATCH still says Content-Length: 0; an empty GET says nothing.
  if (!req.body.empty() || MayHaveBody(req.method))
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

}  // namespace velmora::http::plain
