#pragma once

#include <ctime>
#include <optional>

namespace velmora::logx {

// The time of day of t in the machine's local time zone (the C library's view of
// it, so TZ counts where the platform honours it); empty when the C library cannot
// convert t.
struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
std::optional<TimeOfDay> LocalTimeOfDay(std::time_t t);

}  // namespace velmora::logx
