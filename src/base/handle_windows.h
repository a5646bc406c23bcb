#pragma once

// For Windows files only.

// winsock2.h before windows.h, or windows.h brings the old winsock.h along.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "base/unique_handle.h"

namespace velmora {

// Win32 marks "no handle" two ways: CreateFileW and CreateToolhelp32Snapshot fail
// with INVALID_HANDLE_VALUE, most other kernel objects (events, tokens, processes)
// with nullptr. Each owner treats only its own value as empty.
struct HandleTraits {
  using Type = HANDLE;
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { CloseHandle(h); }
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static HANDLE Invalid() noexcept { return nullptr; }
  static void Close(HANDLE h) noexcept { CloseHandle(h); }
};

// A handle whose failure value is INVALID_HANDLE_VALUE (files, snapshots).
using Handle = UniqueHandle<HandleTraits>;
// A handle whose failure value is nullptr (events, tokens, processes).
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// The service control manager or a service (OpenSCManagerW, OpenServiceW,
// CreateServiceW); CloseServiceHandle.
struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static SC_HANDLE Invalid() noexcept { return nullptr; }
  static void Close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};
using ServiceHandle = UniqueHandle<ServiceHandleTraits>;

// An open registry key (RegOpenKeyExW, RegCreateKeyExW); RegCloseKey.
struct RegKeyTraits {
  using Type = HKEY;
  static HKEY Invalid() noexcept { return nullptr; }
  static void Close(HKEY h) noexcept { RegCloseKey(h); }
};
using RegKey = UniqueHandle<RegKeyTraits>;

// Memory the system allocated with LocalAlloc for the caller, such as a security
// descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW; LocalFree.
template <class T>
struct LocalMemoryTraits {
  using Type = T;
  static T Invalid() noexcept { return nullptr; }
  static void Close(T p) noexcept { LocalFree(p); }
};
template <class T>
using LocalMemory = UniqueHandle<LocalMemoryTraits<T>>;

// An Event Log source (RegisterEventSourceW); DeregisterEventSource.
struct EventSourceTraits {
  using Type = HANDLE;
  static HANDLE Invalid() noexcept { return nullptr; }
  static void Close(HANDLE h) noexcept { DeregisterEventSource(h); }
};
using EventSource = UniqueHandle<EventSourceTraits>;

}  // namespace velmora
