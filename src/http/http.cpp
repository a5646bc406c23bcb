/*
 * Scans headers in order; an absent header and an empty one look alike.
 */
#include "http/http.h"

#include "base/text.h"

namespace velmora::http {

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace velmora::http
