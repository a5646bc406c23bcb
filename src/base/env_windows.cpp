#include <windows.h>

#include <string>

#include "base/env.h"
#include "base/text.h"

namespace velmora {

// Through the wide API: the C library's getenv gives the ANSI code page's bytes.
std::string GetenvUtf8(std::string_view name) {
  const std::wstring wname = text::ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return text::FromWide(value);
    }
    value.resize(n);  // n counts the final null when the buffer was too small
  }
}
}  // namespace velmora
