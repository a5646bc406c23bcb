/*
 * Converts times with the C runtime and rules out a journal without looking.
 */
#include <time.h>

#include "logx/console_logger.h"
#include "logx/local_time.h"

namespace velmora::logx {

std::optional<TimeOfDay> LocalTimeOfDay(std::time_t t) {
  struct tm tm {};
  // Takes the result first and returns zero on success, the reverse of localtime_r.
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return TimeOfDay{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool StderrIsJournal() { return false; }

}  // namespace velmora::logx
