#include <windows.h>

#include <string>

#include "main/cli.h"

namespace velmora::cli {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// Through the wide API: the C library's getenv gives the ANSI code page's bytes.
std::string getenvUtf8(std::string_view name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the final null when the buffer was too small
  }
}

std::string defaultPath(const Getenv& getenv) {
  std::string base = getenv("ProgramData");
  if (base.empty()) base = "C:\\ProgramData";
  return base + "\\VelmoraAgent\\config.json";
}

}  // namespace velmora::cli
