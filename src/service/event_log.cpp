#include "service/event_log.h"

namespace velmora::service {

void EventLog::write(std::uint16_t type, std::uint32_t id, std::string_view message) const {
  // The insertion string ends at its first zero character, so such a message
  // would be cut short without a word: none is written.
  if (message.find('\0') != std::string_view::npos) return;
  l_(type, id, message);
}

}  // namespace velmora::service
