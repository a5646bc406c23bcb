#pragma once

// The shared way the readers talk to local AI applications: one GET of a path
// under the application's base address, a JSON answer, and a short readable text
// when that fails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "http/http.h"
#include "json/bind.h"
#include "json/json.h"

namespace velmora::collect {

// The largest answer of a local application that is read: 16 MiB, one byte more
// is "answer too large".
inline constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

// How long a local application may take: every exchange with it, each reader's
// whole reading and the collector's reading of both are bounded by it, and a
// failure by a time-out says "no answer in 2 s".
inline constexpr std::chrono::seconds kAppLimit{2};

// The bounds of every exchange with a local application. The product uses the
// defaults; tests shrink them, so that none waits 2 s or sends 16 MiB.
struct AppLimits {
  // Each of: connecting, the answer's headers counted from the end of the request,
  // the whole exchange with its body.
  std::chrono::milliseconds answer = kAppLimit;
};

// A new client for local applications: limits.answer to connect, for the headers
// and for the whole exchange, never a proxy, redirects not followed, at most 2
// idle connections per host closed after 30 s. http:// addresses go to the own
// plain client, https:// ones to the platform client. Safe for concurrent use.
std::shared_ptr<http::Client> NewAppClient(const AppLimits& limits = {});

// An answer whose status is not 200. Its error text is "HTTP <code>".
struct StatusError : ErrorDetail {
  int code = 0;
  explicit StatusError(int c) : code(c) {}
  std::string Text() const;
};

// The one "unexpected answer" error: an answer that is not the JSON expected.
// GetJson returns this very value, so callers recognise it with Error::Is.
const Error& UnexpectedAnswer();

// GETs base (trailing slashes removed) + path with "Accept: application/json"
// and hands the answer's text to decode. Returns no error on success; the
// client's error unchanged when the exchange fails; a StatusError for any status
// but 200; "answer too large" for a body over max_answer bytes (of which one more
// is read, so that a longer body is told apart); ctx.Err() when decode returns
// false after ctx has ended; else UnexpectedAnswer() when decode returns false
// (the body is not one JSON value, or not the one expected).
[[nodiscard]] Error GetJson(const Context& ctx, http::Client& client, std::string_view base,
                            std::string_view path, FunctionRef<bool(const json::Value&)> decode,
                            std::size_t max_answer = kMaxAnswer);

// Decodes an answer's text under ctx (which it looks at as it reads): the
// decoder's error (the JSON reader's words, say), or none.
using Decoder = FunctionRef<Error(std::string_view text, const Context& ctx)>;

// GetJson with the answer decoded by decode under ctx: a stop ends a long decode.
// A failed decode gives what GetJson gives for one.
[[nodiscard]] Error GetDecoded(const Context& ctx, http::Client& client, std::string_view base,
                               std::string_view path, Decoder decode);

// The same into *record with json::Unmarshal under ctx.
template <class T>
[[nodiscard]] Error GetInto(const Context& ctx, http::Client& client, std::string_view base,
                            std::string_view path, T* record) {
  return GetDecoded(ctx, client, base, path, [record](std::string_view text, const Context& c) {
    return json::Unmarshal(text, record, c);
  });
}

// The short text for a failure that goes into a report's error field: "" for no
// error, "HTTP 404", "unexpected answer: is this the right port?", "no answer in
// 2 s" (kAppLimit), "connection refused", or the failure's own words cut to 120
// bytes.
std::string Describe(const Error& err);

// The first 120 bytes of s (all of it when shorter).
std::string Shorten(std::string_view s);

}  // namespace velmora::collect
