#pragma once

// The HTTP/1.1 rules that every client of this package applies alike: which
// header names and values may go out, how a status line and a header line read,
// which answers have a body and how it is delimited. Pure functions, no I/O.
// Not for use outside src/http.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace velmora::http::wire {

// The largest head of an answer (status lines and headers, interim answers
// included) that the platform clients read; more fails the call with HeadTooLarge.
inline constexpr std::size_t kMaxHead = 64 * 1024;

// "response headers exceed %d bytes" with kMaxHead, of kind kOther.
Error HeadTooLarge();

// A token of RFC 9110: a method or a header name.
// The standard reason phrase of an HTTP status ("Not Found"), "" when it has none.
std::string_view ReasonPhrase(int status);

bool IsTokenChar(char c);
bool IsToken(std::string_view s);

// A header value holds no line break or NUL (it would start a header of its own).
bool ValidHeaderValue(std::string_view value);

// Every header's name is a token and its value valid; else the failure "the
// header %q is not valid" names the first that is not (kind kOther).
[[nodiscard]] Error CheckHeaders(const std::vector<Header>& headers);

// The body's framing is the client's own: a caller's Content-Length or
// Transfer-Encoding would desync a kept connection.
bool FramingHeader(std::string_view name);

// Whether a header of that name (ASCII case ignored) is among headers.
bool HasHeader(const std::vector<Header>& headers, std::string_view name);

// s without the blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view s);

// Each comma-separated element of every header of that name, trimmed and in
// lower case ("Connection: Keep-Alive, close" gives "keep-alive" and "close").
std::vector<std::string> Elements(const std::vector<Header>& headers, std::string_view name);
bool HasElement(const std::vector<Header>& headers, std::string_view name,
                std::string_view element);

struct StatusLine {
  int major = 1;
  int minor = 1;  // 0 for a version without one ("HTTP/2")
  int status = 0;
};
// "HTTP/1.1 200 OK", "HTTP/1.0 404", "HTTP/2 204": the version and the
// three-digit status, or nullopt for anything else.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// Adds one line of an answer's header block (without its line ending): "Name:
// value", name and value trimmed, or an obsolete folded line (one that starts
// with a blank or tab) continuing the previous value after one blank. False,
// and nothing added, for a line that is neither: no colon or a name that is not
// a token.
bool AddHeaderLine(std::vector<Header>& headers, std::string_view line);

// Whether the answer to a request of that method with that status has a body:
// not for HEAD, 1xx, 204 and 304.
bool HasBody(std::string_view method, int status);

enum class Framing {
  kNone,     // no body
  kLength,   // Content-Length bytes
  kChunked,  // chunked transfer coding
  kClose,    // until the connection closes
};
struct BodyFraming {
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;  // for kLength
};
// How the body of an answer is delimited: none when HasBody says so; chunked
// when the last transfer coding is chunked, else until the close; else by its
// Content-Length, every one of which must give the same decimal number; until
// the close when it has none. Fails with "bad Content-Length %q" or
// "conflicting Content-Length headers" (kind kOther).
[[nodiscard]] Result<BodyFraming> FramingOf(std::string_view method, int status,
                                            const std::vector<Header>& headers);

}  // namespace velmora::http::wire
