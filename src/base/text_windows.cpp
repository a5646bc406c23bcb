#include "base/text.h"

// wchar_t is a UTF-16 code unit on Windows, so the wide forms are the UTF-16 ones.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace velmora::text {

std::wstring ToWide(std::string_view utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string FromWide(std::wstring_view wide) {
  const std::u16string u(wide.begin(), wide.end());
  return FromUtf16(u);
}

}  // namespace velmora::text
