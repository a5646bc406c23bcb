#pragma once

#include <cstdio>
#include <string_view>

#include "base/clock.h"
#include "logx/logger.h"

namespace velmora::logx {

// Writes "HH:MM:SS <prefix><message>\n" in local time, one write per line: no
// prefix for Info, "warning: " for Warning, "error: " for Error. Holds no lock and no
// state but its fields, so it may be copied freely.
class Console : public Logger {
 public:
  // Where the lines go; standard error when null.
  std::FILE* W = nullptr;
  // Whose wall time the lines show; tests give a ManualClock.
  const Clock* clock = &SystemClock();

  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;

 private:
  void write(std::string_view prefix, std::string_view message) const;
};

}  // namespace velmora::logx
