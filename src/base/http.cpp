/*
 * Looks up a response header by name without regard to ASCII case; the first match wins, and a
 * missing header reads as an empty string.
 */
#include "base/http.h"

namespace velmora::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace velmora::http
