#include <stdlib.h>
#include <time.h>

#include <optional>

#include "logx/zone.h"

namespace velmora::logx::testing {

// The C runtime reads TZ in the same "name, offset west of UTC" form as POSIX.
void SetZone(const std::string& tz) {
  static const std::optional<std::string> original = [] {
    const char* v = getenv("TZ");
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }();
  const std::string value = !tz.empty() ? tz : original.value_or("");
  _putenv_s("TZ", value.c_str());
  _tzset();
}

}  // namespace velmora::logx::testing
