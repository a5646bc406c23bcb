/*
 * Fetches the system's text for an error code, converts it to a narrow string and strips the line
 * break, blanks and full stops at its end.
 */
#include <windows.h>

#include "base/os_error.h"
#include "base/text.h"

namespace velmora {

std::string SystemMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string words;
  if (n != 0 && buffer != nullptr) words = text::FromWide(std::wstring_view(buffer, n));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER leaves the buffer to the caller, so it is released once words
  // holds its own copy.
  if (buffer != nullptr) LocalFree(buffer);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  return words;
}

}  // namespace velmora
