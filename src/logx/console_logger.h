#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "logx/logger.h"

namespace velmora::logx {

// Writes "HH:MM:SS <prefix><message>\n" in local time, one write per line: no
// prefix for Info, "warning: " for Warning, "error: " for Error. Into the journal
// the time gives way to the line's syslog priority: "<6>", "<4>" or "<3>" (the
// journal keeps the time itself). Holds no lock and no state but its fields, so it
// may be copied freely.
class Console : public Logger {
 public:
  // Where the lines go; standard error when null.
  std::FILE* W = nullptr;
  // Whose wall time the lines show; tests give a ManualClock.
  const Clock* clock = &SystemClock();
  // The lines go to systemd's journal (see StderrIsJournal).
  bool journal = false;

  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;

 private:
  void Write(std::string_view prefix, std::string_view message) const;
};

// text with `priority` ("<3>") before each of its lines, as the journal reads them.
std::string JournalLines(std::string_view priority, std::string_view text);

// Whether standard error is the journal's stream: JOURNAL_STREAM ("device:inode")
// names the file that standard error is. Never on Windows.
bool StderrIsJournal();

}  // namespace velmora::logx
