#pragma once

#include <string_view>

namespace velmora::logx {

// Where the agent tells the operator what happens: the console in a console run,
// the Event Log in the service. Each message is one line of UTF-8 without a line
// end. A logger never reports a failure to its caller and never throws. Callers in
// this system log from one task at a time; an implementation that is called from
// several threads at once still keeps each line whole. Messages may carry texts
// from outside: every implementation writes text::EscapeControls(message), so a
// control character never reaches a terminal or the Event Log as it is.
class Logger {
 public:
  virtual ~Logger() = default;

  // A failure that ends what the caller was doing.
  virtual void Error(std::string_view message) = 0;
  // A notice: something started, recovered or finished.
  virtual void Info(std::string_view message) = 0;
  // A problem the caller works around and will retry.
  virtual void Warning(std::string_view message) = 0;
};

}  // namespace velmora::logx
