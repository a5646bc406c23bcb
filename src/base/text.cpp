/*
 * Decodes, escapes and trims UTF-8 text, converts it to and from UTF-16, and formats doubles for
 * display. The functions that walk by character go through DecodeRune, which reports a broken byte
 * as U+FFFD of length 1 with valid unset, so loops advance past damage and can still tell it from
 * a real U+FFFD. IsPrint decides what Quote and EscapeUnprintable write as hex, and IsSpace what
 * TrimSpace and HasSpace look for. Digits of numbers come from velmora::number; nothing here keeps
 * state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/number.h"

namespace velmora::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Ranges of code points that Quote escapes: controls, separators other than the
// ASCII space, format characters, private use, noncharacters, and the planes that
// hold no assigned characters. Sorted and disjoint.
struct Range {
  char32_t lo, hi;
};
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrint(char32_t cp) {
  // The table names this pair for plane 0 only, so U+1FFFE or U+2FFFE would pass as printable
  // without this test.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // the last two of every plane
  // Finds the first range that starts after cp; the one before it is then the only range that can
  // hold cp, which is why the table must stay sorted and disjoint. For U+00AD that is {0x00AD,
  // 0x00AD}, so it isn't printable; for 'A' it is {0x0000, 0x001F}, which ends below it, so it is.
  auto it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kUnprintable)) return true;
  return cp > std::prev(it)->hi;
}

// Every code point accepted here is below U+10000 and so takes at most three bytes in UTF-8.
// TrimSpace relies on that when it searches backwards; a longer one would need its limit raised.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Writes exactly the given number of digits, high ones first with leading zeros: 0x0A with 2 gives
// "0a". Bits above that width are dropped.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(v >> shift) & 0xF];
  }
}

void AppendUnit(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
    // 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

// Reads the character that starts at byte i. Any malformed or truncated sequence costs one byte,
// so decoding resumes at the very next one. Only a position at or past the end gives length 0, so
// loops must test the position first or they would never advance.
Rune DecodeRune(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kReplacement, 0, false};
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  const Rune bad{kReplacement, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return bad;  // continuation bytes, overlong leads, too large
  if (b0 < 0xE0) {
    if (left < 2 || !IsContinuation(at(1))) return bad;
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu)), 2, true};
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 9F would start a value below U+0800, ED A0 a surrogate, F0 8F a value below U+10000 and F4
  // 90 one above U+10FFFF.
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (left < 2 || at(1) < lo || at(1) > hi) return bad;
  if (b0 < 0xF0) {
    if (left < 3 || !IsContinuation(at(2))) return bad;
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu)),
            3, true};
  }
  if (left < 4 || !IsContinuation(at(2)) || !IsContinuation(at(3))) return bad;
  return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) |
                                ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu)),
          4, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values out of range are replaced before encoding, so what is appended is always
  // well-formed UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: sequences of one to three bytes and broken bytes give one unit each,
  // four bytes give two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Rune r = DecodeRune(utf8, i);
    AppendUnit(out, r.cp);
    i += r.len;
  }
  return out;
}

std::string FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // The reverse of AppendUnit: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600. The
      // extra step skips the low half, which would otherwise be read again as a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // The raw byte is shown, not U+FFFD, so damage stays visible; a genuine U+FFFD in the input
      // is printable and is copied as it is.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrint(cp)) {
      out.append(s.substr(i, r.len));
    } else {
      switch (cp) {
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
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string ShortestG(double v) {
  // Shortest takes finite values only, so NaN and the infinities are answered first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // printf's %g with the shortest digits instead of six.
  const number::Decimal d = number::Shortest(v);
  std::string out;
  // 0.0001 has exponent -4 and 123456 has 5, so both stay plain; 0.00001 becomes "1e-05" and
  // 1000000 becomes "1e+06".
  if (d.exponent < -4 || d.exponent >= 6) {
    number::AppendExponent(out, d, 2);
  } else {
    number::AppendPlain(out, d);
  }
  return out;
}

std::string WholePercent(double v) {
  if (std::isnan(v)) return "NaN%";
  if (std::isinf(v)) return v > 0 ? "+Inf%" : "-Inf%";
  // Halves go to the even neighbour and the sign survives rounding: 2.5 gives "2%", -0.4 gives
  // "-0%".
  return number::Whole(v) + '%';
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds A to Z only; bytes of non-ASCII characters must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text, not a copy. A broken byte counts as content and
// stops the trimming.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s, 0);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // White space is at most three bytes long: try each length at the end.
    std::size_t cut = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const Rune r = DecodeRune(s, s.size() - len);
      // The decoded length must equal len, or a space followed by other text would match: in " a"
      // the try at two bytes finds a space of length 1. U+3000 (E3 80 80) fails at one and two
      // bytes and matches at three.
      if (r.valid && r.len == len && IsSpace(r.cp)) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// ---- Texts from outside ---------------------------------------------------------

namespace {

// EscapeControls, and with every_unprintable also what else Quote writes out.
std::string Escape(std::string_view s, bool every_unprintable) {
  // Unlike Quote, this adds no quotation marks and leaves backslashes and double quotes alone.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid || r.cp < 0x20 || r.cp == 0x7F) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (r.valid && b == '\n') {
        out += "\\n";
      } else if (r.valid && b == '\r') {
        out += "\\r";
      } else if (r.valid && b == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        AppendHex(out, b, 2);
      }
      i += 1;
      continue;
    }
    // U+0080 to U+009F are controls too and are escaped in both modes; others, such as U+202E,
    // only with every_unprintable.
    if ((r.cp >= 0x80 && r.cp <= 0x9F) || (every_unprintable && !IsPrint(r.cp))) {
      if (r.cp < 0x10000) {
        out += "\\u";
        AppendHex(out, r.cp, 4);
      } else {
        out += "\\U";
        AppendHex(out, r.cp, 8);
      }
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) { return Escape(s, false); }

std::string EscapeUnprintable(std::string_view s) { return Escape(s, true); }

std::string Cut(std::string_view s, std::size_t max_chars) {
  std::size_t end = 0;
  // Counts code points, not bytes, so a character is never split; a broken byte counts as one. The
  // ellipsis comes on top of max_chars: "abcd" cut to 3 gives "abc…", while "abc" is returned
  // unchanged.
  for (std::size_t n = 0; n < max_chars && end < s.size(); ++n) end += DecodeRune(s, end).len;
  if (end == s.size()) return std::string(s);
  std::string out(s.substr(0, end));
  out += "…";
  return out;
}

// Also finds non-ASCII white space such as U+00A0; broken bytes are stepped over.
bool HasSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid && IsSpace(r.cp)) return true;
    i += r.len;
  }
  return false;
}

}  // namespace velmora::text
