#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "report/report.h"

namespace velmora::collect {

// Reads the NVIDIA GPUs for every report.
class GPUs {
 public:
  virtual ~GPUs() = default;
  // One record per GPU in index order, at most 8; empty when there is nothing to
  // read. Never fails: a reading that fails leaves its field absent. Safe to call
  // from any thread; calls are serialised.
  virtual std::vector<report::GPU> Read() = 0;
  // Ends the use of the GPU library; call once, after the last Read.
  virtual void Close() = 0;
};

struct Opened {
  std::unique_ptr<GPUs> reader;  // never null
  Error err;                     // why there are no GPUs to read, if that is known now
};

// Loads the NVIDIA Management Library and starts it. Without the library (or with an
// incomplete one) the reader reads nothing, for the whole run; when the library does
// not start, the reader tries again at most once a minute.
Opened OpenGPUs();

}  // namespace velmora::collect
