/*
 * Turns arbitrary bytes into double-quoted text on one line. The loop in quote has decode read the
 * character at its position and printable decide whether it is copied as it stands; anything else
 * becomes an escape, with its hex digits from appendHex. A byte that decode rejects is escaped
 * alone and the loop moves on by one, so a broken sequence never hides the valid text after it.
 */
#include "main/quote.h"

#include <cstddef>

namespace velmora::cli {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;  // 0 when s[i] does not start valid UTF-8
};

// One character at s[i]. Overlong forms, surrogates and values above U+10FFFF are
// not valid; neither is a sequence cut short.
Decoded decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  // These bounds hold for the second byte only; later ones take the full 0x80 to 0xBF. Narrowing
  // them rejects bad values before they are built: E0 80 80 would be an overlong U+0000, ED A0 80
  // the surrogate U+D800 and F4 90 80 80 the value U+110000.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  // The caller keeps i below s.size(), so the subtraction can't wrap.
  if (s.size() - i < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len};
}

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD) return false;
  // Separators other than the ASCII blank.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
      c == 0x202F || c == 0x205F || c == 0x3000) {
    return false;
  }
  // Format characters.
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
      (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || (c >= 0x1D173 && c <= 0x1D17A) ||
      c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) {
    return false;
  }
  // Private use and noncharacters.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  // The mask drops the plane and the lowest bit, so the last two code points of each plane match,
  // such as U+FFFE and U+1FFFF.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendHex(std::string& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0xAD in 4 digits gives 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    // E2 82 at the end of the text is cut short, so it comes out as \xe2\x82, one byte a turn.
    if (d.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t c = d.cp;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(s.substr(i, d.len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace velmora::cli
