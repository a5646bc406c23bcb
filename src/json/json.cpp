/*
 * Builds compact JSON text by appending to a string, with no tree of values in between. Each value
 * method first calls Separate, which decides on a comma from two pieces of shared state: a stack
 * with one flag per open container, and a mark that a key was just written. The text then comes
 * from AppendString, AppendNumber or std::to_chars. Nesting is not checked, so callers must pair
 * each Begin with its End and write one value after each Key.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/number.h"
#include "base/text.h"

namespace velmora::json {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(cp >> shift) & 0xF];
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  // Bytes that need no escape are copied as whole runs, so each escape must flush first and then
  // move start past the input it replaces.
  const auto flush = [&](std::size_t upto) { out.append(s.substr(start, upto - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          break;
      }
      if (esc != nullptr) {
        flush(i);
        out += esc;
        start = ++i;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush(i);
        AppendUnicodeEscape(out, b);
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      // Steps one byte, not r.len, so decoding resumes at the very next byte and valid text there
      // is kept.
      start = ++i;
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript sources.
      flush(i);
      AppendUnicodeEscape(out, r.cp);
      start = i += r.len;
    } else {
      i += r.len;
    }
  }
  flush(s.size());
  out += '"';
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Plain notation is laid out from the shortest digits, so a large whole number
  // ends in zeros (123456789012345680000), not in the exact binary value's digits.
  const number::Decimal d = number::Shortest(v);
  const double a = std::fabs(v);
  // Zero is below 1e-6 too, but belongs in plain notation.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // One-digit exponents without a leading zero ("1e-7"), as JavaScript writes them.
    number::AppendExponent(out, d, 1);
  } else {
    number::AppendPlain(out, d);
  }
}

// For {"a":1,"b":2}, key a clears the object's flag, the value 1 only clears after_key_, and key b
// finds the flag cleared and writes the comma.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  // The parent's flag was already cleared when this object began, so the next sibling gets its
  // comma.
  first_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  first_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  Separate();
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  AppendNumber(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
Writer& Writer::OptInt(const std::optional<std::int64_t>& v) { return v ? Int(*v) : Null(); }
Writer& Writer::OptUint(const std::optional<std::uint64_t>& v) { return v ? Uint(*v) : Null(); }
Writer& Writer::OptDouble(const std::optional<double>& v) { return v ? Double(*v) : Null(); }

}  // namespace velmora::json
