/*
 * Turns the raw lines of an answer's head into structured values and checks the headers of a
 * request. For an answer, ParseStatusLine reads the status line, AddHeaderLine collects the header
 * lines into one vector, and FramingOf then derives from method, status and that vector how the
 * body ends. Lists inside header values go through Elements, which also normalizes case for the
 * comparisons after it. No state is kept between calls, and failures come back as values built by
 * Other.
 */
#include "http/wire.h"

#include <algorithm>

#include "base/text.h"
#include "http/failures.h"

namespace velmora::http::wire {

namespace {

Error Other(std::string text) { return detail::NetFailure(net::NetError::kOther, std::move(text)); }

// A plain range test, so bytes above 127, negative where char is signed, are simply not digits.
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Error HeadTooLarge() {
  // With kMaxHead at 64 * 1024 the text reads "response headers exceed 65536 bytes".
  return Other("response headers exceed " + std::to_string(kMaxHead) + " bytes");
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || Digit(c)) return true;
  // The view's length leaves out the literal's terminator, so a NUL is not found here and is no
  // token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error CheckHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (!IsToken(h.name) || !ValidHeaderValue(h.value)) {
      // The message quotes the name but not the value, which may hold a credential.
      return Other("the header " + text::Quote(h.name) + " is not valid");
    }
  }
  return {};
}

bool FramingHeader(std::string_view name) {
  return text::EqualFoldAscii(name, "Content-Length") ||
         text::EqualFoldAscii(name, "Transfer-Encoding");
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return text::EqualFoldAscii(h.name, name); });
}

// The result points into the caller's characters and lives only as long as they do. A line ending
// is not trimmed.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Elements(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (!text::EqualFoldAscii(h.name, name)) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view e = TrimBlanks(v.substr(0, comma));
      // Empty elements are dropped, so ", chunked" gives just "chunked" and a header holding only
      // commas counts as absent in FramingOf.
      if (!e.empty()) out.push_back(text::AsciiLower(e));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return out;
}

bool HasElement(const std::vector<Header>& headers, std::string_view name,
                std::string_view element) {
  auto all = Elements(headers, name);
  // Elements are already in lower case and the comparison is exact, so element must be passed in
  // lower case too.
  return std::find(all.begin(), all.end(), element) != all.end();
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  line.remove_prefix(5);
  StatusLine s;
  // The dotted form is tried first: "1.1" also begins with a digit, and the shorter form would
  // leave ".1 200" behind, which fails below.
  if (line.size() >= 3 && Digit(line[0]) && line[1] == '.' && Digit(line[2])) {
    s.major = line[0] - '0';
    s.minor = line[2] - '0';
    line.remove_prefix(3);
  } else if (!line.empty() && Digit(line[0])) {
    s.major = line[0] - '0';
    s.minor = 0;
    line.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // The size test comes first, as it guards the indexes. "HTTP/1.1 404" passes without a reason,
  // while "HTTP/1.1 2000" fails because a blank must follow the third digit.
  if (line.size() < 4 || line[0] != ' ' || !Digit(line[1]) || !Digit(line[2]) || !Digit(line[3]) ||
      (line.size() > 4 && line[4] != ' ')) {
    return std::nullopt;
  }
  s.status = (line[1] - '0') * 100 + (line[2] - '0') * 10 + (line[3] - '0');
  return s;
}

bool AddHeaderLine(std::vector<Header>& headers, std::string_view line) {
  if (line.empty()) return false;
  // back() needs an earlier header, hence the second condition.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    std::string& v = headers.back().value;
    v += ' ';
    v += TrimBlanks(line);
    return true;
  }
  // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = TrimBlanks(line.substr(0, colon));
  if (!IsToken(name)) return false;
  headers.push_back(Header{std::string(name), std::string(TrimBlanks(line.substr(colon + 1)))});
  return true;
}

bool HasBody(std::string_view method, int status) {
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

Result<BodyFraming> FramingOf(std::string_view method, int status,
                              const std::vector<Header>& headers) {
  // The headers are not looked at here, so a Content-Length on the answer to HEAD neither sets a
  // length nor fails.
  if (!HasBody(method, status)) return BodyFraming{};
  auto codings = Elements(headers, "Transfer-Encoding");
  if (!codings.empty()) {
    // Transfer-Encoding wins over Content-Length, which is then not even checked. "gzip, chunked"
    // is chunked; "chunked, gzip" runs until the close.
    return BodyFraming{codings.back() == "chunked" ? Framing::kChunked : Framing::kClose, 0};
  }
  auto lengths = Elements(headers, "Content-Length");
  if (lengths.empty()) return BodyFraming{Framing::kClose, 0};
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::string& t = lengths[i];
    // At most 18 digits and nothing else: the largest, 999999999999999999, fits 64 bits, so stoull
    // below can't throw. Elements gives no empty strings.
    if (t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(Other("bad Content-Length " + text::Quote(t)));
    }
    std::uint64_t v = std::stoull(t);
    // Values are compared as numbers, so "5, 05" agrees and "5, 6" fails. The first has nothing to
    // be compared with, as n is still only its initial 0.
    if (i > 0 && v != n) return Fail(Other("conflicting Content-Length headers"));
    n = v;
  }
  return BodyFraming{Framing::kLength, n};
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      // This phrase and those of 414 and 416 are the older wordings; RFC 9110 has "Content Too
      // Large", "URI Too Long" and "Range Not Satisfiable".
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace velmora::http::wire
