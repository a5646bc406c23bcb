/*
 * Words the refusal for POSIX systems, where sudo gives the needed rights.
 */
#include "config/words.h"

namespace velmora::config {

std::string OnlyAdminsRead(std::string_view path) {
  return "only root can read " + std::string(path) + ": run it with sudo";
}

}  // namespace velmora::config
