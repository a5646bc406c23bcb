#include "service/event_log.h"

#include "base/text.h"

namespace velmora::service {

void EventLog::Write(std::uint16_t type, std::uint32_t id, std::string_view message) const {
  // The insertion string ends at its first zero character, so such a message
  // would be cut short without a word: none is written.
  if (message.find('\0') != std::string_view::npos) return;
  // Texts from outside (the dashboard's words) must not forge lines in the log.
  l_(type, id, text::EscapeControls(message));
}

}  // namespace velmora::service
