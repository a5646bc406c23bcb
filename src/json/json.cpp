#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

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
  // The shortest digits come from the scientific form; plain notation is laid out
  // from them, because the fixed form of to_chars gives every digit of the exact
  // binary value above 2^53 (123456789012345683968, not 123456789012345680000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(s.substr(0, e + 2));  // mantissa, 'e' and sign
    // One-digit exponents lose their leading zero ("1e-7"), as JavaScript writes them.
    const std::string_view digits = s.substr(e + 2);
    out.append(digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits);
    return;
  }
  std::string_view mant = s.substr(0, e);
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  digits += mant[0];
  if (mant.size() > 2) digits.append(mant.substr(2));  // skip the point
  const auto n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    const auto whole = static_cast<std::size_t>(exp + 1);
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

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
