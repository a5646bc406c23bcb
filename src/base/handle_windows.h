#pragma once

// For Windows files only.

#include <windows.h>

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

}  // namespace velmora
