#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::text {

// UTF-8 to UTF-16 and back. Invalid UTF-8 bytes become U+FFFD; unpaired
// surrogates in UTF-16 become U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(std::u16string_view utf16);
#if defined(_WIN32)
// The same for Win32's wchar_t (UTF-16 there).
std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);
#endif

// Decodes one character at s[i]: gives the code point and the number of bytes
// it takes, or (0xFFFD, 1) for a byte that does not start valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t i);
void AppendUtf8(std::string& out, char32_t cp);

// The double-quoted form with backslash escapes (\" \\ \n \t \r \a \b \f \v, \xNN
// for invalid bytes, \uNNNN or \UNNNNNNNN for other unprintable characters);
// printable characters beyond ASCII stay as they are.
std::string Quote(std::string_view s);

// The shortest text that reads back as the same double, in printf's %g style with
// the shortest digits: exponent form when the decimal exponent is below -4 or 6 and
// more ("1e-05", "1e+06", "1.234567e+06"), plain otherwise ("65", "71.5", "123456").
std::string ShortestG(double v);

// A whole-number percentage of v (already in percent), halves to even: "%.0f%%".
std::string WholePercent(double v);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Strips white space (ASCII and Unicode white space) at both ends.
std::string_view TrimSpace(std::string_view s);

// ---- Texts from outside, on their way to a console or a log ----------------------

// s with every control character written out, so that a text from outside can't
// end a line, forge another one or drive a terminal: \n, \r and \t, \xNN for the
// other C0 controls, DEL and bytes that are not valid UTF-8, \uNNNN for the C1
// controls (U+0080 to U+009F). Everything else, backslashes included, stays.
std::string EscapeControls(std::string_view s);

// EscapeControls, and every other character that Quote writes out (separators but
// the ASCII space, format characters such as the bidi controls U+202A to U+202E and
// U+2066 to U+2069, private use, noncharacters) as \uNNNN or \UNNNNNNNN, so that a
// name can't reorder or hide the text around it.
std::string EscapeUnprintable(std::string_view s);

// The first max_chars characters of s, and "…" after them when s has more; each byte
// that is not valid UTF-8 counts as one character.
std::string Cut(std::string_view s, std::size_t max_chars);

// Whether s holds a white-space character (ASCII or Unicode, as TrimSpace sees it).
bool HasSpace(std::string_view s);

}  // namespace velmora::text
