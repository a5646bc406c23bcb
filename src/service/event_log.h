#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "logx/logger.h"

namespace velmora::service {

// Event types as ReportEventW takes them (EVENTLOG_*_TYPE).
inline constexpr std::uint16_t kEventError = 0x1;
inline constexpr std::uint16_t kEventWarning = 0x2;
inline constexpr std::uint16_t kEventInformation = 0x4;

// The service's logger: each line becomes one event of the source VelmoraAgent in
// the Application log, information with ID 1, warning 2, error 3. A failure to
// write is ignored. Safe to call from several threads at once.
class EventLog final : public logx::Logger {
 public:
  // Writes one event: its type, its ID and the message as its one insertion
  // string (category 0, no user SID, no raw data).
  using Writer =
      std::function<void(std::uint16_t type, std::uint32_t id, std::string_view message)>;
  explicit EventLog(Writer l) : l_(std::move(l)) {}

  void Error(std::string_view message) override { Write(kEventError, 3, message); }
  void Info(std::string_view message) override { Write(kEventInformation, 1, message); }
  void Warning(std::string_view message) override { Write(kEventWarning, 2, message); }

 private:
  void Write(std::uint16_t type, std::uint32_t id, std::string_view message) const;
  Writer l_;
};

// The Event Log of the source VelmoraAgent on this machine (RegisterEventSourceW),
// held as long as the logger lives; or the registration's error. Natively there
// is no Event Log: an error.
[[nodiscard]] Result<std::shared_ptr<EventLog>> OpenEventLog();

}  // namespace velmora::service
