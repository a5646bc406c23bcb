// The host readings from Windows itself.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/handle_windows.h"
#include "base/text.h"
#include "collect/host_system.h"

namespace velmora::collect {

namespace {

// MEMORYSTATUSEX as GlobalMemoryStatusEx fills it.
struct MemoryStatusEx {
  std::uint32_t Length;
  std::uint32_t MemoryLoad;
  std::uint64_t TotalPhys;
  std::uint64_t AvailPhys;
  std::uint64_t TotalPageFile;
  std::uint64_t AvailPageFile;
  std::uint64_t TotalVirtual;
  std::uint64_t AvailVirtual;
  std::uint64_t AvailExtendedVirtual;
};
static_assert(sizeof(MemoryStatusEx) == 64);

using GetSystemTimesFn = BOOL(WINAPI*)(FILETIME* idle, FILETIME* kernel, FILETIME* user);
using GlobalMemoryStatusExFn = BOOL(WINAPI*)(MemoryStatusEx* status);
using GetTickCount64Fn = ULONGLONG(WINAPI*)();

template <class Fn>
Fn Kernel32(const char* name) {
  // kernel32.dll is in every process and never unloaded, so no reference is taken.
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  if (k == nullptr) return nullptr;
  // Through void(*)(), which converts to any function pointer without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(k, name)));
}

std::uint64_t Ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// An open registry key, closed on destruction.
class RegistryKey final : public HostKey {
 public:
  explicit RegistryKey(RegKey h) : key_(std::move(h)) {}

  std::optional<std::string> Text(std::string_view name) override {
    std::wstring wname = text::ToWide(name);
    DWORD type = 0;
    DWORD bytes = 0;
    LSTATUS st = RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, nullptr, &bytes);
    // The value can grow between the size query and the read; a few tries suffice.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
      std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      st = RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(buf.data()), &got);
      if (st == ERROR_MORE_DATA) {
        bytes = got;
        st = ERROR_SUCCESS;
        continue;
      }
      if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
      // The stored data need not end with a NUL and may have an odd byte count: take
      // the whole UTF-16 units, up to the first NUL if there is one.
      std::wstring_view v(buf.data(), got / sizeof(wchar_t));
      v = v.substr(0, v.find(L'\0'));
      return text::FromWide(v);
    }
    return std::nullopt;
  }

 private:
  RegKey key_;
};

class WindowsSystem final : public HostSystem {
 public:
  WindowsSystem()
      : get_system_times_(Kernel32<GetSystemTimesFn>("GetSystemTimes")),
        global_memory_status_ex_(Kernel32<GlobalMemoryStatusExFn>("GlobalMemoryStatusEx")),
        get_tick_count64_(Kernel32<GetTickCount64Fn>("GetTickCount64")) {}

  std::optional<std::string> HostName() override {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (GetLastError() != ERROR_MORE_DATA || size == 0) return std::nullopt;
      std::vector<wchar_t> buf(size, L'\0');
      DWORD n = size;
      if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
        return text::FromWide(std::wstring_view(buf.data(), n));
      }
      size = n;
    }
    return std::nullopt;
  }

  std::unique_ptr<HostKey> OpenKey(std::string_view path) override {
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, text::ToWide(path).c_str(), 0, KEY_QUERY_VALUE,
                      key.put()) != ERROR_SUCCESS) {
      return nullptr;
    }
    return std::make_unique<RegistryKey>(std::move(key));
  }

  std::optional<CpuTimes> SystemTimes() override {
    if (get_system_times_ == nullptr) return std::nullopt;
    FILETIME idle{}, kernel{}, user{};
    if (!get_system_times_(&idle, &kernel, &user)) return std::nullopt;
    return CpuTimes{Ticks(idle), Ticks(kernel), Ticks(user)};
  }

  std::optional<MemoryStatus> Memory() override {
    if (global_memory_status_ex_ == nullptr) return std::nullopt;
    MemoryStatusEx m{};
    m.Length = sizeof(m);
    if (!global_memory_status_ex_(&m)) return std::nullopt;
    return MemoryStatus{m.TotalPhys, m.AvailPhys};
  }

  std::uint64_t TickCount() override {
    return get_tick_count64_ != nullptr ? get_tick_count64_() : 0;
  }

 private:
  GetSystemTimesFn get_system_times_;
  GlobalMemoryStatusExFn global_memory_status_ex_;
  GetTickCount64Fn get_tick_count64_;
};

}  // namespace

std::unique_ptr<HostSystem> NewHostSystem() { return std::make_unique<WindowsSystem>(); }

}  // namespace velmora::collect
