#pragma once

// What the HTTP clients of this package share besides the wire rules: the shape
// of their failures and how much of an answer's body a caller wants. Not for use
// outside src/http.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace velmora::http::detail {

// A transport failure of that kind, with its words and an optional cause.
Error NetFailure(net::NetError::Kind kind, std::string text, Error cause = {});

// The failure of a context that ended: its own error stays in the chain, so a
// caller still recognises Context::Canceled or Context::DeadlineExceeded.
Error ContextFailure(const Error& ctx_err);

// The outer error of a failed Do: `METHOD "url": cause`, carrying RequestError.
Error RequestFailure(const Request& req, Error cause);

// The header time-out's failure: nothing came back within `header_timeout` of
// the request going out.
Error HeaderTimeout(std::chrono::milliseconds header_timeout);

// How much of an answer's body to read for that status.
std::size_t BodyCap(const Request& req, int status);

// Whether a failure while reading the body of an answer with that status fails
// the call. Only a 200 answer's body is the caller's data; of any other answer
// the status counts, so once its head is in, a body that breaks off (cut short,
// stalled until a time limit, cancelled) gives the answer with what came and
// `cut` set, and its connection is not kept.
bool BodyMustBeWhole(int status);

}  // namespace velmora::http::detail
