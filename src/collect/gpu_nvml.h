#pragma once

// The NVIDIA library below the GPU reader, and the ways to open the reader over a
// given library and clock. Not for use outside collect (and its tests).

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "collect/gpu.h"

namespace velmora::collect {

// Any entry point, before it is cast to its own type.
using Proc = void (*)();

// A loaded library. It is never unloaded: NVML may leave threads behind that still
// run its code after nvmlShutdown, so the module stays for the life of the process.
class NvmlLibrary {
 public:
  virtual ~NvmlLibrary() = default;
  // The entry point of that name, or the lookup's failure.
  [[nodiscard]] virtual Result<Proc> Resolve(const char* name) = 0;
};

// The library's file name on this platform: "nvml.dll", or "libnvidia-ml.so.1".
std::string_view NvmlFileName();
// The driver's library from the places this platform keeps it; nullptr when absent.
std::unique_ptr<NvmlLibrary> LoadNvml();
// The library at the given path (UTF-8), searched as the platform searches a bare file
// name; nullptr when it cannot be loaded.
std::unique_ptr<NvmlLibrary> LoadNvmlAt(const std::string& path);

// OpenGPUs over a library that is already loaded (nullptr: no library), timing its
// restarts on clock (which outlives the reader).
Opened OpenGPUsOn(std::unique_ptr<NvmlLibrary> lib, const Clock& clock);
// OpenGPUs over the library at path, through the same loader as the real library.
Opened OpenGPUsFrom(const std::string& path, const Clock& clock = SystemClock());

}  // namespace velmora::collect
