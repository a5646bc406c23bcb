#include "logx/console_logger.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/console_output.h"
#include "base/text.h"
#include "logx/local_time.h"

namespace velmora::logx {
namespace {

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The local time of day of t; the UTC one when the C library cannot convert t,
// since a log line has nowhere to report that.
TimeOfDay TimeOfDayAt(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (auto local = LocalTimeOfDay(static_cast<std::time_t>(secs.time_since_epoch().count()))) {
    return *local;
  }
  const std::chrono::hh_mm_ss utc(secs - std::chrono::floor<std::chrono::days>(secs));
  return {static_cast<int>(utc.hours().count()), static_cast<int>(utc.minutes().count()),
          static_cast<int>(utc.seconds().count())};
}

}  // namespace

std::string JournalLines(std::string_view priority, std::string_view text) {
  std::string lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
    lines += priority;
    lines += text.substr(from, end - from);
    from = end;
  }
  return lines;
}

void Console::Error(std::string_view message) { Write("error: ", message); }
void Console::Info(std::string_view message) { Write("", message); }
void Console::Warning(std::string_view message) { Write("warning: ", message); }

namespace {

// syslog's priorities, as the journal reads them at a line's start.
std::string_view Priority(std::string_view prefix) {
  if (prefix == "error: ") return "<3>";
  if (prefix == "warning: ") return "<4>";
  return "<6>";
}

}  // namespace

void Console::Write(std::string_view prefix, std::string_view message) const {
  std::FILE* stream = W != nullptr ? W : stderr;
  // Messages carry texts from outside (a dashboard's error, an address); none of
  // them may end the line or reach the terminal as a control sequence.
  const std::string shown = text::EscapeControls(message);
  std::string line;
  line.reserve(10 + prefix.size() + shown.size());
  if (journal) {
    line.append(Priority(prefix));
  } else {
    const TimeOfDay tod = TimeOfDayAt(clock->WallNow());
    AppendTwoDigits(line, tod.hour);
    line.push_back(':');
    AppendTwoDigits(line, tod.minute);
    line.push_back(':');
    AppendTwoDigits(line, tod.second);
    line.push_back(' ');
  }
  line.append(prefix);
  line.append(shown);
  line.push_back('\n');
  console::Write(stream, line);
}

}  // namespace velmora::logx
