#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "usage.h"

namespace velmora::bench {

namespace {

// NtQuerySystemInformation's list of every open handle in the system
// (SystemExtendedHandleInformation), as ntdll fills it.
constexpr ULONG kExtendedHandleInformation = 64;
constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct HandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

using QuerySystemInformation = NTSTATUS(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// This process's entries in the system's handle list; -1 when it can't be read.
// Wine's GetProcessHandleCount answers 0 without failing, but its list is real.
std::int64_t CountFromSystemList() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return -1;
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status = query(kExtendedHandleInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) return -1;
    break;
  }
  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  const ULONG_PTR self = GetCurrentProcessId();
  std::int64_t n = 0;
  for (ULONG_PTR i = 0; i < list->count; ++i) {
    if (list->entries[i].process_id == self) ++n;
  }
  return n;
}

}  // namespace

Usage Measure() {
  Usage u;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    u.resident_bytes = pmc.WorkingSetSize;
  }
  DWORD count = 0;
  // A running process always holds some handles, so 0 means the count isn't kept.
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    u.handles = count;
  } else {
    u.handles = CountFromSystemList();
  }
  return u;
}

std::string_view HandlesName() { return "handles"; }

}  // namespace velmora::bench
