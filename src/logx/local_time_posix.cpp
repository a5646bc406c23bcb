/*
 * Gets the local time of day from the C library, and compares standard error's file with the one
 * the environment names as the journal's.
 */
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/env.h"
#include "logx/console_logger.h"
#include "logx/local_time.h"

namespace velmora::logx {

std::optional<TimeOfDay> LocalTimeOfDay(std::time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return TimeOfDay{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool StderrIsJournal() {
  const std::string stream = GetenvUtf8("JOURNAL_STREAM");
  struct stat st {};
  if (stream.empty() || ::fstat(STDERR_FILENO, &st) != 0) return false;
  // A standard error redirected to another file no longer matches, even though the variable is
  // still inherited.
  return stream == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace velmora::logx
