#pragma once

#include <memory>

#include "report/report.h"

namespace velmora::collect {

// Reads the facts about this PC for every report.
class Host {
 public:
  virtual ~Host() = default;
  // The host record of one report. Never fails: a reading that fails leaves its
  // field absent (the host name empty). Safe to call from several threads at once;
  // each CPU load covers the time since the previous call (or since NewHost).
  virtual report::Host Read() = 0;
};

// The reader of this PC. The Windows name and the CPU model are read here, once, and
// the first CPU sample is taken, so that the first Read already carries a load.
std::unique_ptr<Host> NewHost();

}  // namespace velmora::collect
