#include <stdlib.h>
#include <time.h>

#include <optional>

#include "logx/zone.h"

namespace velmora::logx::testing {

void SetZone(const std::string& tz) {
  static const std::optional<std::string> original = [] {
    const char* v = getenv("TZ");
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }();
  if (!tz.empty()) {
    setenv("TZ", tz.c_str(), 1);
  } else if (original) {
    setenv("TZ", original->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // localtime_r need not look at TZ again by itself.
  tzset();
}

}  // namespace velmora::logx::testing
