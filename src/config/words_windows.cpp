/*
 * Words the same refusal for Windows, where PowerShell must run as administrator.
 */
#include "config/words.h"

namespace velmora::config {

std::string OnlyAdminsRead(std::string_view path) {
  return "only administrators can read " + std::string(path) + ": run PowerShell as administrator";
}

}  // namespace velmora::config
