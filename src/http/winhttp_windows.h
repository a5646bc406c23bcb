#pragma once

// For the WinHTTP backend only: the owner of its handles.

#include <windows.h>
#include <winhttp.h>

#include "base/unique_handle.h"

namespace velmora::http {

// Session, connect and request handles alike; WinHttpCloseHandle also ends what
// an asynchronous request still does.
struct InternetTraits {
  using Type = HINTERNET;
  static HINTERNET Invalid() noexcept { return nullptr; }
  static void Close(HINTERNET h) noexcept { WinHttpCloseHandle(h); }
};
using Internet = UniqueHandle<InternetTraits>;

}  // namespace velmora::http
