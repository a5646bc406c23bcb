#pragma once

#include <string>

namespace velmora::logx::testing {

// Makes the C library's local time zone the POSIX-style zone tz ("XXX-5:30" is
// 5 h 30 min east of UTC, no daylight saving); an empty tz restores the zone the
// process had before the first call.
void SetZone(const std::string& tz);

}  // namespace velmora::logx::testing
