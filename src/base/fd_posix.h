#pragma once

// For POSIX files only.

#include <unistd.h>

#include "base/unique_handle.h"

namespace velmora {

struct FdTraits {
  using Type = int;
  static constexpr int Invalid() noexcept { return -1; }
  static void Close(int fd) noexcept { ::close(fd); }
};

// A file descriptor; -1 owns nothing.
using Fd = UniqueHandle<FdTraits>;

}  // namespace velmora
