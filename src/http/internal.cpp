/*
 * Turns failures into layered errors and applies the rules for header lines in both directions.
 * CheckHeaders vets a caller's list and stops at the first bad entry. AddHeaderLine builds a list
 * from received lines and must be called in their order, because a folded line extends the entry
 * before it. The status alone decides the body's cap and whether a broken body fails the call.
 */
#include "http/internal.h"

#include <algorithm>

#include "base/context.h"
#include "base/text.h"

namespace velmora::http::detail {

namespace {

bool ValidHeader(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    auto u = static_cast<unsigned char>(c);
    // Blanks, control characters, DEL and bytes from 0x80 up are refused; the unsigned cast makes
    // the comparison the same whether or not char is signed.
    if (u <= ' ' || u >= 0x7f || c == ':') return false;
  }
  return ValidHeaderValue(h.value);
}

}  // namespace

Error NetFailure(net::NetError::Kind kind, std::string text, Error cause) {
  return Error::WithDetail(std::move(text), net::NetError(kind), std::move(cause));
}

Error ContextFailure(const Error& ctx_err) {
  // Whatever is not an exceeded deadline counts as a cancellation, so no third kind comes out of
  // here.
  bool cancelled = !ctx_err.is(Context::DeadlineExceeded());
  return NetFailure(cancelled ? net::NetError::kCancelled : net::NetError::kTimeout, ctx_err.text(),
                    ctx_err);
}

Error RequestFailure(const Request& req, Error cause) {
  std::string t = req.method + " " + text::Quote(req.url) + ": " + cause.text();
  return Error::WithDetail(std::move(t), RequestError(req.method, req.url), std::move(cause));
}

Error HeaderTimeout(std::chrono::milliseconds header_timeout) {
  return NetFailure(
      net::NetError::kTimeout,
      "no answer within " + std::to_string(header_timeout.count()) + " ms of sending the request");
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; from a plain literal the view would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error CheckHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (!ValidHeader(h)) {
      return NetFailure(net::NetError::kOther,
                        "the header " + text::Quote(h.name) + " is not valid");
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

void AddHeaderLine(std::vector<Header>& headers, std::string_view line) {
  if (line.empty()) return;
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    auto& v = headers.back().value;
    v += ' ';
    v += text::TrimSpace(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.push_back(Header{std::string(line.substr(0, colon)),
                           std::string(text::TrimSpace(line.substr(colon + 1)))});
}

std::size_t BodyCap(const Request& req, int status) {
  return status == 200 ? req.max_body : req.max_other_body;
}

bool BodyMustBeWhole(int status) { return status == 200; }

}  // namespace velmora::http::detail
