/*
 * Builds the layered errors of a failed call, with a transport failure that carries a
 * net::NetError kind inside and the request's method and address wrapped around it, and decides by
 * status how much of a body is wanted.
 */
#include "http/failures.h"

#include "base/context.h"
#include "base/text.h"

namespace velmora::http::detail {

Error NetFailure(net::NetError::Kind kind, std::string text, Error cause) {
  return Error::WithDetail(std::move(text), net::NetError(kind), std::move(cause));
}

Error ContextFailure(const Error& ctx_err) {
  bool cancelled = !ctx_err.Is(Context::DeadlineExceeded());
  return NetFailure(cancelled ? net::NetError::kCancelled : net::NetError::kTimeout, ctx_err.Text(),
                    ctx_err);
}

Error RequestFailure(const Request& req, Error cause) {
  // The text is built before cause is moved away, since it quotes cause's words.
  std::string t = req.method + " " + text::Quote(req.url) + ": " + cause.Text();
  return Error::WithDetail(std::move(t), RequestError(req.method, req.url), std::move(cause));
}

Error HeaderTimeout(std::chrono::milliseconds header_timeout) {
  return NetFailure(
      net::NetError::kTimeout,
      "no answer within " + std::to_string(header_timeout.count()) + " ms of sending the request");
}

std::size_t BodyCap(const Request& req, int status) {
  return status == 200 ? req.max_body : req.max_other_body;
}

bool BodyMustBeWhole(int status) { return status == 200; }

}  // namespace velmora::http::detail
