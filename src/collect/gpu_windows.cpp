// nvml.dll, installed with NVIDIA's display driver.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/os_error.h"
#include "base/text.h"
#include "collect/gpu_nvml.h"

namespace velmora::collect {

namespace {

// The system's text for a Win32 error code, or its number when it has none.
Error WindowsError(DWORD code) {
  std::string words = SystemMessage(code);
  if (words.empty()) words = "error " + std::to_string(code);
  return Error(std::move(words));
}

// A loaded module, deliberately never freed (see NvmlLibrary).
class DllModule final : public NvmlLibrary {
 public:
  explicit DllModule(HMODULE h) : h_(h) {}

  Result<Proc> Resolve(const char* name) override {
    FARPROC p = GetProcAddress(h_, name);
    if (p == nullptr) return Fail(WindowsError(GetLastError()));
    // Through void(*)(), which converts to any function pointer without a warning.
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(p));
  }

 private:
  HMODULE h_;
};

std::wstring SystemDirectory() {
  UINT n = GetSystemDirectoryW(nullptr, 0);
  if (n == 0) return {};
  std::vector<wchar_t> buf(n, L'\0');
  UINT got = GetSystemDirectoryW(buf.data(), n);
  if (got == 0 || got >= n) return {};
  return std::wstring(buf.data(), got);
}

// %ProgramFiles%, or its usual place when the variable is unset or empty (an empty
// value would make the path relative, searched from the current directory).
std::wstring ProgramFiles() {
  std::string value = GetenvUtf8("ProgramFiles");
  return value.empty() ? std::wstring(L"C:\\Program Files") : text::ToWide(value);
}

}  // namespace

std::string_view NvmlFileName() { return "nvml.dll"; }

std::unique_ptr<NvmlLibrary> LoadNvmlAt(const std::string& path) {
  HMODULE h = LoadLibraryExW(text::ToWide(path).c_str(), nullptr, 0);
  if (h == nullptr) return nullptr;
  return std::make_unique<DllModule>(h);
}

std::unique_ptr<NvmlLibrary> LoadNvml() {
  // The system directory only, so that no nvml.dll planted beside the agent or in the
  // current directory is taken.
  HMODULE h = LoadLibraryExW(L"nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A Windows that predates the flag: the same place, by full path.
    if (std::wstring dir = SystemDirectory(); !dir.empty()) {
      h = LoadLibraryExW((dir + L"\\nvml.dll").c_str(), nullptr, 0);
    }
  }
  if (h == nullptr) {
    // Older drivers put it beside nvidia-smi.
    std::wstring path = ProgramFiles() + L"\\NVIDIA Corporation\\NVSMI\\nvml.dll";
    h = LoadLibraryExW(path.c_str(), nullptr, 0);
  }
  if (h == nullptr) return nullptr;
  return std::make_unique<DllModule>(h);
}

}  // namespace velmora::collect
